#!/usr/bin/env bash
# Exit statuses and texts of mchsrv: failed starts, a failure to serve, stop signals during the
# start, --check-config, and the orderly stop on each of the four stop signals.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start

listening() { ss -Htln "sport = :$STACK_RPC_PORT" | grep -q .; }

# Sends SIGTERM to mchsrv once it has a connection to PORT open (it is then in that part of its
# start), and waits a second for it to end.
stop_when_connected() {
  for _ in $(seq 100); do
    ss -Htn state established "dport = :$1" | grep -q . && break
    sleep 0.05
  done
  kill -TERM "$MCHSRV_PID"
  mchsrv_wait 1
}

# A document without a section the service needs: a fatal start that names it.
stack_write_config
stack_put_config "$(sed '/^nacos:/,/^  port:/d' "$STACK_DIR/apollo/server.yaml")"
mchsrv_start
mchsrv_wait
expect_eq "no nacos section: status" 2 "$MCHSRV_STATUS"
expect_eq "no nacos section: text" 'configuration "server.yaml" lacks the section "nacos"' \
  "$(cat "$STACK_DIR/mchsrv.err")"

# An unknown log level: the banner, then a fatal start on standard error; no port opened.
STACK_LOG_LEVEL=loud stack_write_config
mchsrv_start
mchsrv_wait
expect_eq "unknown level: status" 2 "$MCHSRV_STATUS"
expect_contains "unknown level: text" "init log failed: " "$(cat "$STACK_DIR/mchsrv.err")"
expect_contains "unknown level: banner" "Version: v2.1.2" "$(mchsrv_log)"
listening && fail "unknown level: a port is open"

# An unreachable database: the log entry and standard error, status 2, never listens.
real_port=$MARIADB_PORT
MARIADB_PORT=1 stack_write_config
mchsrv_start
mchsrv_wait
expect_eq "no database: status" 2 "$MCHSRV_STATUS"
expect_contains "no database: entry" '"msg":"init mysql failed: ' "$(mchsrv_log)"
expect_contains "no database: standard error" 'init mysql failed: ' "$(cat "$STACK_DIR/mchsrv.err")"
expect_not_contains "no database: not serving" "serving on port" "$(mchsrv_log)"

# A database that accepts and never answers: the start gives up at mysql.start_timeout_ms.
stack_spawn silent-db silent_port "$E2E_BIN/devstack-nacos" --listen 127.0.0.1:0
MARIADB_PORT=$silent_port stack_write_config
stack_put_config "$(sed 's/^  max_idle: \(.*\)$/  max_idle: \1\n  start_timeout_ms: 500/' \
  "$STACK_DIR/apollo/server.yaml")"
started=$SECONDS
mchsrv_start
mchsrv_wait 10
expect_eq "silent database: status" 2 "$MCHSRV_STATUS"
expect_contains "silent database: the limit" 'init mysql failed: no answer within 500ms' \
  "$(cat "$STACK_DIR/mchsrv.err")"
[ $((SECONDS - started)) -le 5 ] || fail "silent database: the start took $((SECONDS - started)) s"

# The same database without that limit: SIGTERM during the database start ends it within a
# second, with the signal's default effect.
MARIADB_PORT=$silent_port stack_write_config
mchsrv_start
stop_when_connected "$silent_port"
expect_eq "signal in the database start: status" 143 "$MCHSRV_STATUS"
stack_kill silent-db
MARIADB_PORT=$real_port stack_write_config

# A setting the start refuses, with every reason on standard error: status 2, never listens.
stack_put_config "$(sed -e 's/^max_in_flight: auto$/max_in_flight: lots/' \
  -e 's/^http_port: 0$/http_port: 0\ntls_allowed_clients: [caller]/' \
  "$STACK_DIR/apollo/server.yaml")"
cp "$STACK_DIR/apollo/server.yaml" "$STACK_DIR/refused.yaml"
mchsrv_start
mchsrv_wait
expect_eq "refused settings: status" 2 "$MCHSRV_STATUS"
err=$(cat "$STACK_DIR/mchsrv.err")
expect_contains "refused settings: max_in_flight" 'max_in_flight: want a whole number or auto, got "lots"' "$err"
expect_contains "refused settings: tls_client_ca_file" 'tls_allowed_clients [caller] needs tls_client_ca_file' "$err"
expect_not_contains "refused settings: not serving" "serving on port" "$(mchsrv_log)"
listening && fail "refused settings: a port is open"

# --check-config: the same reasons offline, status 2; the shipped document passes, status 0.
STATUS=0
"$E2E_BIN/mchsrv" --check-config "$STACK_DIR/refused.yaml" >"$STACK_DIR/check.out" \
  2>"$STACK_DIR/check.err" || STATUS=$?
expect_eq "check-config refused: status" 2 "$STATUS"
expect_contains "check-config refused: reason" 'needs tls_client_ca_file' "$(cat "$STACK_DIR/check.err")"
expect_eq "check-config refused: two reasons" 2 "$(wc -l <"$STACK_DIR/check.err")"
stack_write_config
STATUS=0
"$E2E_BIN/mchsrv" --check-config "$STACK_DIR/apollo/server.yaml" >"$STACK_DIR/check.out" \
  2>"$STACK_DIR/check.err" || STATUS=$?
expect_eq "check-config good: status" 0 "$STATUS"
expect_eq "check-config good: quiet on standard error" "" "$(cat "$STACK_DIR/check.err")"

# The RPC port in use: the serving entry, then the failure; status 1.
"$E2E_BIN/devstack-nacos" --listen "$E2E_ADDR:$STACK_RPC_PORT" >/dev/null 2>&1 &
squatter=$!
for _ in $(seq 50); do listening && break; sleep 0.1; done
mchsrv_start
mchsrv_wait
expect_eq "port in use: status" 1 "$MCHSRV_STATUS"
log=$(mchsrv_log)
expect_contains "port in use: serving entry" "serving on port:$STACK_RPC_PORT" "$log"
expect_contains "port in use: failure entry" '"msg":"server run rpc failed: ' "$log"
expect_contains "port in use: standard error" 'server run rpc failed: ' "$(cat "$STACK_DIR/mchsrv.err")"
# The registration made before the bind is withdrawn, not left to expire.
expect_not_contains "port in use: withdrawn" '"port":'"$STACK_RPC_PORT" "$(nacos_hosts)"
kill "$squatter"
wait "$squatter" || true

# The configuration centre unreachable at start.
saved_port=$APOLLO_PORT
APOLLO_PORT=1
mchsrv_start
mchsrv_wait
APOLLO_PORT=$saved_port
expect_eq "no configuration centre: status" 2 "$MCHSRV_STATUS"
[ -s "$STACK_DIR/mchsrv.err" ] || fail "no configuration centre: nothing on standard error"
expect_not_contains "no configuration centre: no banner" "Version:" "$(mchsrv_log)"

# Each stop signal: the same orderly stop, status 0.
for signal in 15 2 3 1; do
  mchsrv_start
  mchsrv_ready
  kill -"$signal" "$MCHSRV_PID"
  mchsrv_wait
  expect_eq "signal $signal: status" 0 "$MCHSRV_STATUS"
  log=$(mchsrv_log)
  expect_contains "signal $signal: entry" "receive signal:$signal , server stopping ..." "$log"
  expect_contains "signal $signal: exited" '"msg":"server exited"' "$log"
done

# A stop signal during the start ends the process within a second, with the signal's default
# effect: a slow configuration centre keeps mchsrv in its start; the signal goes once its
# request is out.
stack_spawn apollo-slow slow_port "$E2E_BIN/devstack-apollo" --listen 127.0.0.1:0 \
  --dir "$STACK_DIR/apollo" --app-id merchant --delay-ms 30000
saved_port=$APOLLO_PORT
APOLLO_PORT=$slow_port
mchsrv_start
APOLLO_PORT=$saved_port
stop_when_connected "$slow_port"
expect_eq "early signal: status" 143 "$MCHSRV_STATUS"
log=$(mchsrv_log)
expect_not_contains "early signal: no banner" "Version:" "$log"
expect_not_contains "early signal: no orderly stop" "server exited" "$log"
