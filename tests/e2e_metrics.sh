#!/usr/bin/env bash
# The metrics endpoint of the running service, scraped every second by a real Prometheus inside
# the test's network namespace: exact call counts per method and result after a known set of
# calls, the histogram's _count agreeing with them, up == 1; /healthz and /readyz following the
# database while /livez does not; releases refused live; and a metrics_addr on the RPC port
# refused at start.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin

metrics_port=9721
prom_port=9090
STACK_METRICS_ADDR=":$metrics_port"
stack_start
mchsrv_start
mchsrv_ready

metrics_url="http://$E2E_ADDR:$metrics_port"
health() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$metrics_url/healthz" || true; }
eventually_contains 20 200 health
expect_eq "healthz body" ok "$(curl -s --max-time 5 "$metrics_url/healthz")"
expect_eq "POST refused" 405 \
  "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 --data '' "$metrics_url/metrics")"
expect_contains "serving entry" "metrics[addr:$E2E_ADDR:$metrics_port] serving /metrics" \
  "$(mchsrv_log)"

# Every family has a sample before anything happened: the dashboard's panels show zeros, not
# "no data". README lists the same families as the dashboard.
scrape=$(curl -s --max-time 5 "$metrics_url/metrics")
dashboard_families=$(grep -o '[a-z_][a-z0-9_]*{job' "$E2E_ROOT/deploy/grafana-dashboard.json" |
  sed -e 's/{job$//' -e 's/_bucket$//' | sort -u)
for family in $dashboard_families; do
  grep -Eq "^$family(_count)?[{ ]" <<<"$scrape" || fail "no sample of $family at start"
done
readme_families=$(sed -n '/^The families:/,/^$/p' "$E2E_ROOT/README.md" |
  grep -o '`[a-z_][a-z0-9_]*[{`]' | tr -d '`{' | sort -u)
expect_eq "README's families are the dashboard's" \
  "$(grep -v '^process_' <<<"$dashboard_families")" "$readme_families"

# Prometheus: fresh storage in the stack's directory, scraping mchsrv every second.
mkdir -p "$STACK_DIR/prometheus"
cat >"$STACK_DIR/prometheus/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: mchsrv
    static_configs:
      - targets: ["$E2E_ADDR:$metrics_port"]
YAML
prometheus --config.file="$STACK_DIR/prometheus/prometheus.yml" \
  --storage.tsdb.path="$STACK_DIR/prometheus/data" --storage.tsdb.retention.time=1h \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=warn \
  >"$STACK_DIR/prometheus.out" 2>"$STACK_DIR/prometheus.err" &
STACK_PIDS+=("$!")
echo "$!" >"$STACK_DIR/prometheus.pid"
ready() { curl -s --max-time 2 "http://127.0.0.1:$prom_port/-/ready" || true; }
eventually_contains 60 "Ready" ready

# The value of the instant query EXPR (one series), or empty when it has none.
prom_value() {
  curl -s --max-time 5 -G "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    sed -n 's/.*"value":\[[^,]*,"\([^"]*\)"\].*/\1/p'
}

# Polls until the query EXPR gives EXPECTED (up to 60 s: scrapes come every second, but a
# loaded machine may delay them); fails with the last value otherwise.
expect_prom() {  # name, expected, expr
  local got=
  for _ in $(seq 300); do
    got=$(prom_value "$3")
    [ "$got" = "$2" ] && return 0
    sleep 0.2
  done
  fail "$1: $3 expected [$2], got [$got]"
}

# A known set of calls: successes and failures of each method.
for _ in 1 2 3; do call GetMchInfo '{"name":"acme"}' >/dev/null; done
call GetMchInfo '{"name":"nobody"}' >/dev/null
call GetMchInfo '{}' >/dev/null
for _ in 1 2; do call GetUserMch '{"sectionName":"sales"}' >/dev/null; done
call GetUserMch '{}' >/dev/null
call GetAppList '{"mchId":"acme"}' >/dev/null
call GetAppList '{}' >/dev/null
call GetChannelList '{"mchId":"acme","appId":"game1"}' >/dev/null
call GetChannelList '{}' >/dev/null
call Login '{"userName":"alice","passWord":"alice-local-pass"}' >/dev/null
for _ in 1 2; do call Login '{"userName":"alice","passWord":"wrong-password-e2e"}' >/dev/null; done
call ping >/dev/null  # an echo frame: no call of a method

calls() {  # method, result
  echo "sum(tarvel_server_calls_total{job=\"mchsrv\",service=\"merchant\",method=\"$1\",result=\"$2\"})"
}
durations() {  # method
  echo "sum(tarvel_server_call_duration_seconds_count{job=\"mchsrv\",service=\"merchant\",method=\"$1\"})"
}
while read -r method ok error; do
  expect_prom "$method ok" "$ok" "$(calls "$method" ok)"
  expect_prom "$method error" "$error" "$(calls "$method" error)"
  expect_prom "$method _count" $((ok + error)) "$(durations "$method")"
done <<'CALLS'
GetMchInfo 3 2
GetUserMch 2 1
GetAppList 1 1
GetChannelList 1 1
Login 1 2
CALLS
expect_prom "all calls" 15 'sum(tarvel_server_calls_total{job="mchsrv"})'
expect_prom "up" 1 'up{job="mchsrv"}'
expect_prom "in flight" 0 'tarvel_server_calls_in_flight{job="mchsrv"}'
expect_prom "user centre logins" 3 \
  'sum(usercenter_requests_total{job="mchsrv",path="/Api/login/login"})'
expect_prom "database queries timed" 8 \
  'sum(merchant_db_query_duration_seconds_count{job="mchsrv",db="merchant"})'
expect_prom "process metrics" 1 'count(process_start_time_seconds{job="mchsrv"})'

# A document that is not valid YAML: the parse error is reported, the release counted as
# rejected, and the service keeps its configuration.
rejected() {
  curl -s --max-time 5 "$metrics_url/metrics" |
    sed -n 's/^apollo_config_rejected_total{namespace="server.yaml"} //p'
}
expect_eq "rejected before" 0 "$(rejected)"
good_config=$(cat "$STACK_DIR/apollo/server.yaml")
stack_put_config "name: merchant
mysql: [unclosed"
eventually_contains 20 'fail to update cfg,err namespace "server.yaml" is not valid YAML: line' \
  mchsrv_log
expect_not_contains "not reported as missing sections" "lacks the section" "$(mchsrv_log)"
eventually_contains 20 1 rejected
expect_contains "still serving" '"name":"acme"' "$(call GetMchInfo '{"name":"acme"}')"
stack_put_config "$good_config"

# A release with settings the next start would refuse is refused whole, each setting named with
# its value, and counted; the uc_cfg change it carries does not apply either.
stack_put_config "$(sed -e 's/^max_in_flight: auto$/max_in_flight: lots/' \
  -e 's/^  level: info$/  level: loud/' -e 's/^  project: merchant$/  project: other/' \
  <<<"$good_config")"
eventually_contains 20 'fail to update cfg,err max_in_flight: want a whole number or auto, got "lots"; log.level: unrecognized level: "loud"' \
  mchsrv_log
eventually_contains 20 2 rejected
expect_contains "refused release: uc_cfg kept" '"userName":"alice"' \
  "$(call Login '{"userName":"alice","passWord":"alice-local-pass"}')"
stack_put_config "$good_config"

# /healthz and /readyz follow the database: 503 with the reason while it is down, 200 once it
# is back; /livez stays 200 meanwhile, the database being none of its business.
probe() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$metrics_url/$1" || true; }
expect_eq "livez" 200 "$(probe livez)"
expect_eq "readyz" 200 "$(probe readyz)"
"$E2E_ROOT/scripts/mariadb" stop "$STACK_DIR/mariadb" >/dev/null
eventually_contains 30 503 health
expect_contains "healthz reason" "database ping failed" \
  "$(curl -s --max-time 5 "$metrics_url/healthz")"
expect_eq "readyz without the database" 503 "$(probe readyz)"
expect_eq "livez without the database" 200 "$(probe livez)"
MARIADB_PORT=$MARIADB_PORT stack_start_mariadb
eventually_contains 30 200 health

kill -TERM "$MCHSRV_PID"
mchsrv_wait
expect_eq "orderly stop" 0 "$MCHSRV_STATUS"

# A metrics_addr on the RPC port is refused at start.
STACK_METRICS_ADDR=":$STACK_RPC_PORT"
stack_write_config
mchsrv_start
mchsrv_wait
expect_eq "metrics on the RPC port: exit status" 2 "$MCHSRV_STATUS"
expect_contains "metrics on the RPC port: reason" \
  "configuration refused: metrics_addr \":$STACK_RPC_PORT\" is on the RPC port $STACK_RPC_PORT" \
  "$(cat "$STACK_DIR/mchsrv.err")"
