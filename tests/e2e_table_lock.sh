#!/usr/bin/env bash
# A stalled database under callers with deadlines, against the real MariaDB server: while a
# session holds `LOCK TABLES mch WRITE`, callers of GetMchInfo that each give a 1 s time limit
# (mchctl sends it as tarvel_timeout) meet mchsrv with max_in_flight 4 and a pool of 2
# connections. Then:
#   - calls over the limit are answered "overloaded" at once, none of them succeeds during the
#     lock, and mchsrv's threads grow by at most the limit (and a margin), not by one per caller;
#   - once every caller has gone and the lock ends, MariaDB receives no statement for any of
#     those calls (its general log after the UNLOCK): the calls that waited for a pool
#     connection past their deadline were not run;
#   - the service answers again at once, and its metrics count the overloaded calls.
# The lock is held until the callers are gone rather than for a fixed time, so a slow machine
# cannot make a fresh call look stale.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin

metrics_port=9721
callers=24
limit=4
STACK_METRICS_ADDR=":$metrics_port"
stack_start
config=$(sed -e 's/^  max_open: .*/  max_open: 2/' -e 's/^  max_idle: .*/  max_idle: 2/' \
  -e '/^max_in_flight:/d' "$STACK_DIR/apollo/server.yaml")
stack_put_config "$config"$'\n'"max_in_flight: $limit"
mchsrv_start
mchsrv_ready
expect_contains "GetMchInfo before the lock" '"name":"acme"' "$(call GetMchInfo '{"name":"acme"}')"

threads() { awk '/^Threads:/ { print $2 }' "/proc/$MCHSRV_PID/status"; }
threads_before=$(threads)

db_session_start
db_session "SET GLOBAL log_output = 'FILE';
  SET GLOBAL general_log_file = '$STACK_DIR/general.log'; SET GLOBAL general_log = 1;" logging
db_session "LOCK TABLES mch WRITE;" locked

pids=()
for i in $(seq "$callers"); do
  call --timeout 1s GetMchInfo '{"name":"acme"}' >"$STACK_DIR/caller-$i.out" &
  pids+=("$!")
done
peak=$threads_before
while :; do
  running=0
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
  now=$(threads)
  [ "$now" -le "$peak" ] || peak=$now
  [ "$running" -gt 0 ] || break
  sleep 0.05
done
wait "${pids[@]}" || true
# Every deadline has passed; a statement MariaDB receives from here on is for an expired call.
sleep 0.5

succeeded=0 overloaded=0
for i in $(seq "$callers"); do
  out=$(cat "$STACK_DIR/caller-$i.out")
  [[ $out != *'"name":"acme"'* ]] || succeeded=$((succeeded + 1))
  [[ $out != *"tarvel.server: overloaded"* ]] || overloaded=$((overloaded + 1))
done
expect_eq "calls answered during the lock" 0 "$succeeded"
[ "$overloaded" -ge 1 ] || fail "no call of $callers was answered overloaded"
[ "$peak" -le $((threads_before + limit + 8)) ] ||
  fail "threads grew from $threads_before to $peak with a limit of $limit"

db_session "UNLOCK TABLES;" unlocked
# Time for anything still queued to reach MariaDB.
sleep 1
stale=$(awk '/UNLOCK TABLES/ { after = 1; next } after && /acme/ { n++ } END { print n + 0 }' \
  "$STACK_DIR/general.log")
expect_eq "statements for expired calls after the lock" 0 "$stale"
expect_contains "GetMchInfo after the lock" '"name":"acme"' \
  "$(call --timeout 5s GetMchInfo '{"name":"acme"}')"
db_session "SET GLOBAL general_log = 0;" quiet
expect_contains "the general log shows statements" acme "$(cat "$STACK_DIR/general.log")"

metric() {
  curl -s --max-time 5 "http://$E2E_ADDR:$metrics_port/metrics" |
    awk -v m="$1" 'index($0, m) == 1 { sum += $NF } END { print sum + 0 }'
}
expect_eq "overloaded calls counted" "$overloaded" \
  "$(metric 'tarvel_server_calls_total{service="merchant",method="GetMchInfo",result="overloaded"}')"
expect_eq "limit shown" "$limit" "$(metric tarvel_server_in_flight_limit)"
echo "threads $threads_before -> peak $peak; $overloaded of $callers overloaded"
