#!/usr/bin/env bash
# The service log in a file: the entries reach it and a stop leaves none behind; a file that
# takes no writes (a FIFO nobody reads, as a stalled disk) holds neither the calls, even those
# that log, nor the stop.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start

unknown_lookup() { call GetMchInfo '{"name":"nobody"}'; }
drained_failures() { grep -c '"msg":"GetMchInfo failed"' "$STACK_DIR/drained.log" || true; }

STACK_LOG_FILE=$STACK_DIR/logs/mchsrv.log stack_write_config
mchsrv_start
mchsrv_ready
expect_eq "file: a failing lookup answers" "sql: no rows in result set" "$(unknown_lookup)"
kill -TERM "$MCHSRV_PID"
mchsrv_wait
expect_eq "file: status" 0 "$MCHSRV_STATUS"
log=$(cat "$STACK_DIR/logs/mchsrv.log")
expect_contains "file: serving entry" "serving on port:$STACK_RPC_PORT" "$log"
expect_contains "file: the call's entry" '"msg":"GetMchInfo failed"' "$log"
expect_contains "file: last entry" '"msg":"server exited"' "$log"

mkfifo "$STACK_DIR/stuck.log"
STACK_LOG_FILE=$STACK_DIR/stuck.log stack_write_config
mchsrv_start
mchsrv_ready
# Each failing lookup logs an entry, on the thread that serves it.
for i in 1 2 3 4 5; do
  expect_eq "stuck file: failing lookup $i answers" "sql: no rows in result set" "$(unknown_lookup)"
done
expect_contains "stuck file: a lookup answers" '"name":"acme"' "$(call GetMchInfo '{"name":"acme"}')"
# Once the file is read, the entries held meanwhile arrive.
cat "$STACK_DIR/stuck.log" >"$STACK_DIR/drained.log" &
reader=$!
eventually_contains 10 5 drained_failures
kill -TERM "$MCHSRV_PID"
mchsrv_wait
expect_eq "stuck file: status" 0 "$MCHSRV_STATUS"
wait "$reader" || true
expect_contains "stuck file: last entry" '"msg":"server exited"' "$(cat "$STACK_DIR/drained.log")"

# Never read at all: the stop gives up on the entries after its wait and ends.
rm "$STACK_DIR/stuck.log"
mkfifo "$STACK_DIR/stuck.log"
mchsrv_start
mchsrv_ready
expect_eq "never read: a failing lookup answers" "sql: no rows in result set" "$(unknown_lookup)"
kill -TERM "$MCHSRV_PID"
mchsrv_wait 10
expect_eq "never read: status" 0 "$MCHSRV_STATUS"
