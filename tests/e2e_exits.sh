#!/usr/bin/env bash
# Exit statuses and texts of mchsrv: failed starts, a failure to serve, and the orderly stop on
# each of the four stop signals.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start

listening() { ss -Htln "sport = :$STACK_RPC_PORT" | grep -q .; }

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

# An unreachable database: the log entry, status 2, never listens.
real_port=$MARIADB_PORT
MARIADB_PORT=1 stack_write_config
mchsrv_start
mchsrv_wait
expect_eq "no database: status" 2 "$MCHSRV_STATUS"
expect_contains "no database: entry" '"msg":"init mysql failed: ' "$(mchsrv_log)"
expect_not_contains "no database: not serving" "serving on port" "$(mchsrv_log)"
MARIADB_PORT=$real_port stack_write_config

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

# A stop signal that comes before the service waits for one: held back while the start runs,
# then its default effect, so the process ends by the signal and stops in no order. A slow
# configuration centre keeps mchsrv in its start; the signal goes once its request is out.
stack_spawn apollo-slow slow_port "$E2E_BIN/devstack-apollo" --listen 127.0.0.1:0 \
  --dir "$STACK_DIR/apollo" --app-id merchant --delay-ms 1000
saved_port=$APOLLO_PORT
APOLLO_PORT=$slow_port
mchsrv_start
APOLLO_PORT=$saved_port
for _ in $(seq 100); do
  ss -Htn state established "dport = :$slow_port" | grep -q . && break
  sleep 0.05
done
kill -TERM "$MCHSRV_PID"
sleep 0.3
kill -0 "$MCHSRV_PID" 2>/dev/null || fail "early signal: not held back during the start"
mchsrv_wait
expect_eq "early signal: status" 143 "$MCHSRV_STATUS"
log=$(mchsrv_log)
expect_not_contains "early signal: no banner" "Version:" "$log"
expect_not_contains "early signal: no orderly stop" "server exited" "$log"
