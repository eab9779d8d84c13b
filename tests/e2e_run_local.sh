#!/usr/bin/env bash
# scripts/run-local as a user runs it, and the mchctl calls of the README against it; Ctrl-C
# (SIGINT to its process group) stops everything.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin

RUN_LOCAL_BUILD=$(dirname "$E2E_BIN") RUN_LOCAL_DIR=$STACK_DIR \
  setsid bash "$E2E_ROOT/scripts/run-local" >"$STACK_DIR/run-local.out" 2>&1 &
run_local=$!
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

# A live change of the user-centre settings: a wrong key makes logins fail at once.
sed -i 's/^  key: .*/  key: "changed-key"/' "$STACK_DIR/apollo/server.yaml"
kill -HUP "$(cat "$STACK_DIR/apollo.pid")"
out=""
for _ in $(seq 100); do
  out=$("$mchctl" Login '{"userName":"alice","passWord":"alice-local-pass"}' 2>&1 || true)
  [[ $out != *'"userName"'* ]] && break
  sleep 0.1
done
expect_not_contains "login after the key changed" '"userName"' "$out"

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
trap e2e_end EXIT
