#!/usr/bin/env bash
# The command lines of mchsrv and mchctl (--help, -h, --version, refused arguments) and
# mchsrv's reports to a service manager's notification socket (READY=1 once it serves,
# STOPPING=1 at its stop).
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin

# Runs `command...` and sets OUT, ERR and STATUS.
run() {
  STATUS=0
  OUT=$("$@" 2>"$STACK_DIR/run.err") || STATUS=$?
  ERR=$(cat "$STACK_DIR/run.err")
}

version_form='^[0-9]+\.[0-9]+\.[0-9]+([+~][0-9A-Za-z.]+)?$'

for flag in --help -h; do
  run "$E2E_BIN/mchsrv" "$flag"
  expect_eq "mchsrv $flag: status" 0 "$STATUS"
  for needle in apollo_appid apollo_ip apollo_cluster apollo_namespaces apollo_tagname \
    apollo_onenamespacemode apollo_ca_file ca_file https:// apollo.json server.yaml uc_cfg \
    SIGHUP --check-config "Exit status:"; do
    expect_contains "mchsrv $flag: names $needle" "$needle" "$OUT"
  done
  expect_not_contains "mchsrv $flag: no banner" "Version:" "$OUT"
done

run "$E2E_BIN/mchsrv" --version
expect_eq "mchsrv --version: status" 0 "$STATUS"
[[ ${OUT#mchsrv } =~ $version_form ]] || fail "mchsrv --version: [$OUT] is not mchsrv <version>"
mchsrv_version=$OUT

for args in "--bogus" "serve" "--help --version" "--check-config" "--check-config a b"; do
  # shellcheck disable=SC2086
  run "$E2E_BIN/mchsrv" $args
  expect_eq "mchsrv $args: status" 2 "$STATUS"
  expect_eq "mchsrv $args: nothing on standard output" "" "$OUT"
  expect_contains "mchsrv $args: points to the help" "see mchsrv --help" "$ERR"
done

for flag in --help -h; do
  run "$E2E_BIN/mchctl" "$flag"
  expect_eq "mchctl $flag: status" 0 "$STATUS"
  expect_contains "mchctl $flag: usage" "usage: mchctl" "$OUT"
  expect_eq "mchctl $flag: nothing on standard error" "" "$ERR"
done
run "$E2E_BIN/mchctl" --version
expect_eq "mchctl --version: status" 0 "$STATUS"
expect_eq "mchctl --version: the same version" "mchctl ${mchsrv_version#mchsrv }" "$OUT"

run "$E2E_BIN/mchctl" --addr 127.0.0.1:1 GetMchInfo '{"nme":"acme"}'
expect_eq "unknown JSON field: status" 2 "$STATUS"
expect_contains "unknown JSON field: names the fields" \
  'unknown field "nme" of pb.ArgMch; its fields: name' "$ERR"

# The notification socket: READY=1 only once mchsrv answers, STOPPING=1 at SIGTERM, status 0.
stack_start
"$E2E_BIN/notify-listener" "$STACK_DIR/notify" >"$STACK_DIR/notify.out" &
listener=$!
eventually_contains 10 listening cat "$STACK_DIR/notify.out"
NOTIFY_SOCKET=$STACK_DIR/notify mchsrv_start
eventually_contains 20 READY=1 cat "$STACK_DIR/notify.out"
expect_eq "ready: answers" pong "$(call ping)"
expect_not_contains "ready: not stopping yet" STOPPING=1 "$(cat "$STACK_DIR/notify.out")"
kill -TERM "$MCHSRV_PID"
mchsrv_wait
expect_eq "notify: stop status" 0 "$MCHSRV_STATUS"
listener_status=0
wait "$listener" || listener_status=$?
expect_eq "notify: STOPPING=1 received" 0 "$listener_status"
expect_eq "notify: the messages" $'listening\nREADY=1\nSTOPPING=1' "$(cat "$STACK_DIR/notify.out")"
