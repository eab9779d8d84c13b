#!/usr/bin/env bash
# Several mchsrv behind the naming server under a steady load of lookups by service name
# (scaleout-driver): an instance stopped in order and one killed cost no lookup, a new instance
# gets calls within two subscription intervals, and the calls spread evenly over the live ones.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start

listen_ms=1500
declare -A pid
# The programs it starts must not hold the driver's input (fd 7) open.
start_instance() {  # K
  stack_spawn_instance "$1" $((9730 + $1)) 7>&-
  pid[$1]=$STACK_INSTANCE_PID
}
addr_of() { echo "$E2E_ADDR:$((9730 + $1))"; }
ready() {  # K
  STACK_RPC_PORT=$((9730 + $1)) stack_wait_mchsrv "$E2E_ADDR" "${pid[$1]}" ||
    fail "instance $1 did not start serving"
}
registered() { [ "$(nacos_hosts | grep -o '"port":[0-9]*' | grep -c ":$((9730 + $1))$")" = 1 ]; }

for k in 1 2 3; do start_instance "$k"; done
for k in 1 2 3; do ready "$k"; done
for k in 1 2 3; do
  for _ in $(seq 200); do registered "$k" && break; sleep 0.1; done
  registered "$k" || fail "instance $k is not in the naming server"
done

# The driver answers each line written to it with its counts so far (see scaleout_driver.cc).
mkfifo "$STACK_DIR/driver.in"
"$E2E_BIN/scaleout-driver" --registry "127.0.0.1:$NACOS_PORT" --listen-ms "$listen_ms" \
  --refresh-ms 100 --concurrency 4 --pause-ms 5 \
  <"$STACK_DIR/driver.in" >"$STACK_DIR/driver.out" 2>"$STACK_DIR/driver.err" &
driver=$!
exec 7>"$STACK_DIR/driver.in"
DRIVER_OUT=$STACK_DIR/driver.out
# shellcheck source=driver_lib.sh
source "$(dirname "$0")/driver_lib.sh"
# Checks that between two marks the calls of each live instance were within 20% of an even
# share, and none went elsewhere.
expect_even_spread() {  # name, before, after, live instances...
  local name=$1 before=$2 after=$3 total k share got
  shift 3
  total=$(($(field "$after" ok) - $(field "$before" ok)))
  [ "$total" -gt 0 ] || { fail "$name: no calls"; return; }
  share=$((total / $#))
  for k in "$@"; do
    got=$(($(field "$after" "$(addr_of "$k")") - $(field "$before" "$(addr_of "$k")")))
    [ $((got * 10)) -ge $((share * 8)) ] && [ $((got * 10)) -le $((share * 12)) ] ||
      fail "$name: instance $k served $got of $total calls, not within 20% of $share"
    total=$((total - got))
  done
  expect_eq "$name: calls elsewhere" 0 "$total"
}
expect_no_failures() {  # name, line
  expect_eq "$1: failed calls" 0 "$(field "$2" failed)"
}

# --- Three instances share the load.
for _ in $(seq 100); do
  mark
  [ "$(field "$line" "$(addr_of 1)")" -gt 0 ] && [ "$(field "$line" "$(addr_of 2)")" -gt 0 ] &&
    [ "$(field "$line" "$(addr_of 3)")" -gt 0 ] && break
  sleep 0.1
done
mark
before=$line
sleep 3
mark
after=$line
echo "three instances: $before"
echo "               3 s later: $after"
expect_even_spread "three instances" "$before" "$after" 1 2 3

# --- SIGTERM: instance 1 stops in order; no call fails.
kill -TERM "${pid[1]}"
wait "${pid[1]}" || fail "instance 1 ended with status $?"
sleep 2
mark
expect_no_failures "after SIGTERM" "$line"

# --- SIGKILL: instance 2 dies at once; the lookups it had are retried elsewhere.
kill -KILL "${pid[2]}"
wait "${pid[2]}" 2>/dev/null || true
sleep 2
mark
expect_no_failures "after SIGKILL" "$line"

# --- A fourth instance gets calls within two subscription intervals of its registration.
start_instance 4
ready 4
for _ in $(seq 200); do registered 4 && break; sleep 0.1; done
registered 4 || fail "instance 4 is not in the naming server"
mark
at=$(field "$line" t)
for _ in $(seq 100); do
  mark
  [ "$(field "$line" "first@$(addr_of 4)")" -gt 0 ] && break
  sleep 0.1
done
first=$(field "$line" "first@$(addr_of 4)")
[ "$first" -gt 0 ] || fail "instance 4 got no calls"
echo "instance 4: first call $((first - at)) ms after the test saw it registered"
[ $((first - at)) -le $((2 * listen_ms)) ] ||
  fail "instance 4 got its first call $((first - at)) ms after it registered"

mark
before=$line
sleep 3
mark
after=$line
echo "instances 3 and 4: $before"
echo "               3 s later: $after"
expect_even_spread "live instances" "$before" "$after" 3 4
expect_no_failures "whole run" "$after"

exec 7>&-
wait "$driver" || fail "driver exit status $?"
if [ -s "$STACK_DIR/driver.err" ]; then
  fail "the driver reported: $(head -n 5 "$STACK_DIR/driver.err")"
fi
