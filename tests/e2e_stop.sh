#!/usr/bin/env bash
# The stop of one of three mchsrv behind the naming server, under a load of lookups by service
# name (scaleout-driver) while a session holds `LOCK TABLES mch WRITE`, so that the stopping
# instance holds calls it cannot finish:
#   - the naming server no longer lists the instance within 1 s of the SIGTERM;
#   - the instance ends with status 0 within stop_delay_ms + stop_timeout_ms + 1 s;
#   - no lookup is lost: those the instance gave up on ("tarvel.server: shutting down") go to
#     another instance and are answered once the lock ends.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start

stop_delay_ms=1000
stop_timeout_ms=2000
printf 'stop_delay_ms: %d\nstop_timeout_ms: %d\n' "$stop_delay_ms" "$stop_timeout_ms" \
  >>"$STACK_DIR/apollo/server.yaml"

declare -A pid
for k in 1 2 3; do
  stack_spawn_instance "$k" $((9730 + k)) 7>&-
  pid[$k]=$STACK_INSTANCE_PID
done
registered() { [ "$(nacos_hosts | grep -o '"port":[0-9]*' | grep -c ":$((9730 + $1))$")" = 1 ]; }
for k in 1 2 3; do
  STACK_RPC_PORT=$((9730 + k)) stack_wait_mchsrv "$E2E_ADDR" "${pid[$k]}" ||
    fail "instance $k did not start serving"
  for _ in $(seq 200); do registered "$k" && break; sleep 0.1; done
  registered "$k" || fail "instance $k is not in the naming server"
done

driver_start --registry "127.0.0.1:$NACOS_PORT" --listen-ms 500 --refresh-ms 100 \
  --concurrency 32 --pause-ms 5 --timeout-ms 30000
addr2="$E2E_ADDR:9732"
for _ in $(seq 100); do
  driver_mark
  [ "$(driver_field "$line" "$addr2")" -gt 0 ] && break
  sleep 0.1
done
[ "$(driver_field "$line" "$addr2")" -gt 0 ] || fail "instance 2 got no calls"

db_session_start
db_session "LOCK TABLES mch WRITE;" locked
# Calls pile up on every instance behind the lock.
sleep 0.5

now_ms() { echo $(($(date +%s%N) / 1000000)); }
signalled=$(now_ms)
kill -TERM "${pid[2]}"
withdrawn=
while [ $(($(now_ms) - signalled)) -lt 5000 ]; do
  if ! registered 2; then
    withdrawn=$(($(now_ms) - signalled))
    break
  fi
  sleep 0.02
done
[ -n "$withdrawn" ] || fail "instance 2 stayed in the naming server"
[ "${withdrawn:-9999}" -le 1000 ] || fail "the naming server saw the withdrawal after ${withdrawn} ms"
status=0
wait "${pid[2]}" || status=$?
stopped=$(($(now_ms) - signalled))
expect_eq "instance 2 exit status" 0 "$status"
limit=$((stop_delay_ms + stop_timeout_ms + 1000))
[ "$stopped" -le "$limit" ] || fail "the stop took ${stopped} ms, more than ${limit} ms"
echo "withdrawn after ${withdrawn} ms, stopped after ${stopped} ms (limit ${limit} ms)"
grep -q 'tarvel.server: shutting down' "$STACK_DIR/mchsrv-2.out" ||
  fail "instance 2 gave up on no call"

db_session "UNLOCK TABLES;" unlocked
driver_mark
before=$line
for _ in $(seq 100); do
  driver_mark
  [ $(($(driver_field "$line" ok) - $(driver_field "$before" ok))) -gt 100 ] && break
  sleep 0.1
done
echo "after the lock: $line"
expect_eq "lookups lost" 0 "$(driver_field "$line" failed)"
[ $(($(driver_field "$line" ok) - $(driver_field "$before" ok))) -gt 100 ] || fail "the load did not go on"

driver_end
