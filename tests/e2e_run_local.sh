#!/usr/bin/env bash
# scripts/run-local as a user runs it (with two instances), and the mchctl calls of the README
# against it; a second run in the same directory refused at once; a live change reaching both
# instances; a rolling restart of instance 1 under a load by name; Ctrl-C (SIGINT to its process
# group) stops everything; and what a run killed with SIGKILL left running stopped (MariaDB
# reused) by the next run.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin

# Starts run-local in a session of its own (output in STACK_DIR/run-local.out) and sets run_local.
# The output file is emptied before the start, so that what a check reads in it is this run's.
start_run_local() {
  : >"$STACK_DIR/run-local.out"
  RUN_LOCAL_BUILD=$(dirname "$E2E_BIN") RUN_LOCAL_DIR=$STACK_DIR \
    setsid bash "$E2E_ROOT/scripts/run-local" "$@" >"$STACK_DIR/run-local.out" 2>&1 &
  run_local=$!
}
start_run_local --instances 2
stop_run_local() {
  kill -INT -- "-$run_local" 2>/dev/null || true
  wait "$run_local" 2>/dev/null || true
}
trap 'stop_run_local; e2e_end' EXIT

mchctl=$E2E_BIN/mchctl
eventually_contains 180 pong "$mchctl" ping

expect_contains "merchant" '"name":"acme","secret":"acme-secret"' \
  "$("$mchctl" GetMchInfo '{"name":"acme"}' 2>&1)"
expect_contains "section" '"id":1,"name":"acme"' "$("$mchctl" GetUserMch '{"sectionName":"sales"}' 2>&1)"
expect_contains "apps" '{"App":"game1","Name":"Game One"}' "$("$mchctl" GetAppList '{"mchId":"acme"}' 2>&1)"
expect_eq "channels" '{"channels":[{"Channel":"ch_a","Name":"Channel A"}]}' \
  "$("$mchctl" GetChannelList '{"mchId":"acme","appId":"game1","type":"APP"}' 2>&1)"
out=$("$mchctl" Login '{"userName":"alice","passWord":"alice-local-pass"}' 2>&1)
expect_contains "password login" '"userName":"alice"' "$out"
token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$out")
expect_contains "token login" '"userName":"alice"' "$("$mchctl" Login "{\"token\":\"$token\"}" 2>&1)"

out=$("$mchctl" stats --interval 100ms 2>&1)
expect_contains "stats" "merchant.GetMchInfo" "$out"
expect_contains "stats pools" "pool merchant: in use 0" "$out"
expect_contains "metrics address" "run-local: metrics at http://$E2E_ADDR:9820/metrics" \
  "$(cat "$STACK_DIR/run-local.out")"

# A second run in the same directory refuses at once and leaves the first one whole.
status=0
out=$(RUN_LOCAL_BUILD=$(dirname "$E2E_BIN") RUN_LOCAL_DIR=$STACK_DIR \
  timeout 60 bash "$E2E_ROOT/scripts/run-local" 2>&1) || status=$?
expect_eq "second run: exit status" 1 "$status"
expect_contains "second run: reason" "another run-local (pid $run_local) is running in $STACK_DIR" \
  "$out"
expect_contains "first run unharmed" '"name":"acme"' "$("$mchctl" GetMchInfo '{"name":"acme"}' 2>&1)"

# A live change of the user-centre settings reaches both instances: with a wrong key every
# login fails, and the summary lists each instance with its failures.
eventually_contains 30 "$E2E_ADDR:9721" "$mchctl" --registry "127.0.0.1:$(head -n 1 "$STACK_DIR/nacos.out")" instances
sed -i 's/^  key: .*/  key: "changed-key"/' "$STACK_DIR/apollo/server.yaml"
kill -HUP "$(cat "$STACK_DIR/apollo.pid")"
logins() {
  "$mchctl" --registry "127.0.0.1:$(head -n 1 "$STACK_DIR/nacos.out")" --repeat 30 \
    --concurrency 3 Login '{"userName":"alice","passWord":"alice-local-pass"}' 2>&1
}
eventually_contains 30 "succeeded 0, failed 30" logins
out=$(logins || true)
for port in 9720 9721; do
  expect_contains "failures of the instance on $port" "$E2E_ADDR:$port  " "$out"
done
expect_not_contains "no instance kept the old key" "succeeded 1" "$out"

# A rolling restart: SIGTERM to instance 1 (its pid as run-local printed it) stops it in order
# while a load by name goes on; instance 2 and the stack keep running, and SIGUSR1 to run-local
# starts instance 1 again. No lookup of the load is lost.
registry="127.0.0.1:$(head -n 1 "$STACK_DIR/nacos.out")"
first=$(sed -n 's/^run-local: instance 1 of mchsrv is pid \([0-9]*\).*/\1/p' "$STACK_DIR/run-local.out")
[ -n "$first" ] || fail "run-local did not print the pid of instance 1"
driver_start --registry "$registry" --concurrency 4 --pause-ms 5 --timeout-ms 10000
sleep 1
kill -TERM "$first"
for _ in $(seq 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$first" 2>/dev/null || fail "instance 1 did not stop"
eventually_contains 10 "instance 1 (pid $first) ended with status 0" cat "$STACK_DIR/run-local.out"
kill -0 "$run_local" 2>/dev/null || fail "run-local ended with instance 1"
expect_contains "instance 2 answers alone" '"name":"acme"' \
  "$("$mchctl" --addr "$E2E_ADDR:9721" GetMchInfo '{"name":"acme"}' 2>&1)"
kill -USR1 "$run_local"
eventually_contains 60 pong "$mchctl" ping
eventually_contains 30 "$E2E_ADDR:9720" "$mchctl" --registry "$registry" instances
driver_mark
echo "load through the restart: $line"
expect_eq "lookups lost in the restart" 0 "$(driver_field "$line" failed)"
served=$(driver_field "$line" "$E2E_ADDR:9720")
for _ in $(seq 100); do
  driver_mark
  [ "$(driver_field "$line" "$E2E_ADDR:9720")" -gt "$served" ] && break
  sleep 0.1
done
[ "$(driver_field "$line" "$E2E_ADDR:9720")" -gt "$served" ] ||
  fail "instance 1 took no call after its restart"
driver_end

kill -INT -- "-$run_local"
status=0
wait "$run_local" || status=$?
expect_eq "run-local exit status" 0 "$status"
out=$(cat "$STACK_DIR/run-local.out")
expect_contains "stopped in order" '"msg":"server exited"' "$out"
for name in apollo usercenter nacos; do
  pid=$(cat "$STACK_DIR/$name.pid")
  ! kill -0 "$pid" 2>/dev/null || fail "$name still runs after Ctrl-C"
done
"$E2E_ROOT/scripts/mariadb" status "$STACK_DIR/mariadb" >/dev/null 2>&1 && fail "MariaDB still runs"

# SIGKILL of run-local alone leaves its programs and MariaDB running; the next run stops them,
# reuses MariaDB and says so.
start_run_local
eventually_contains 180 pong "$mchctl" ping
kill -KILL "$run_local"
wait "$run_local" 2>/dev/null || true
left_over=$(cat "$STACK_DIR/mchsrv.pid" "$STACK_DIR/nacos.pid")
start_run_local
eventually_contains 180 "run-local: starting mchsrv" cat "$STACK_DIR/run-local.out"
out=$(cat "$STACK_DIR/run-local.out")
expect_contains "leftover mchsrv stopped" "stopping mchsrv (pid ${left_over%%$'\n'*})" "$out"
expect_contains "leftover naming server stopped" "stopping devstack-nacos (pid ${left_over##*$'\n'})" "$out"
expect_contains "MariaDB reused" "MariaDB server of an earlier run in $STACK_DIR still runs; reusing it" "$out"
eventually_contains 60 '"name":"acme"' "$mchctl" GetMchInfo '{"name":"acme"}'
kill -INT -- "-$run_local"
wait "$run_local" || true
for pid in $left_over; do
  ! kill -0 "$pid" 2>/dev/null || fail "leftover $pid still runs"
done
"$E2E_ROOT/scripts/mariadb" status "$STACK_DIR/mariadb" >/dev/null 2>&1 && fail "MariaDB still runs"
trap e2e_end EXIT
