#!/usr/bin/env bash
# mchsrv with the configuration client's local dump (enable_local_cache in apollo.json): a
# release the service refuses stays out of the dump, and a centre that answers its first poll
# with an error makes the service start from the dump.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start

dump=$STACK_DIR/.merchant_default
cat >"$STACK_DIR/apollo.json" <<JSON
{"appId": "merchant", "cluster": "default", "namespaceNames": ["server.yaml"],
 "ip": "127.0.0.1:$APOLLO_PORT", "tagname": "yaml", "enable_local_cache": true}
JSON

# mchsrv with its settings from apollo.json alone.
dump_mchsrv_start() {
  (cd "$STACK_DIR" && exec env -u apollo_appid -u apollo_ip "$E2E_BIN/mchsrv" \
    >"$STACK_DIR/mchsrv.out" 2>"$STACK_DIR/mchsrv.err") &
  MCHSRV_PID=$!
}
dump_mchsrv_stop() {
  kill -TERM "$MCHSRV_PID"
  mchsrv_wait
  expect_eq "$1: stopped in order" 0 "$MCHSRV_STATUS"
}
faults() {
  curl -sf -d "" "http://127.0.0.1:$APOLLO_PORT/admin/faults?notifications=$1" >/dev/null ||
    fail "faults?notifications=$1"
}

dump_mchsrv_start
mchsrv_ready
[ -s "$dump" ] || fail "no dump file after the start"
cp "$dump" "$STACK_DIR/accepted"
grep -q "rpc_port: $STACK_RPC_PORT" "$dump" || fail "the dump does not hold the release"

# A release the service refuses: logged, and the dump keeps the release in use. The stop joins
# the client's poller, so every dump it would write is written by then.
stack_put_config "$(sed 's/^rpc_port: .*/rpc_port: "9722"/' "$STACK_DIR/apollo/server.yaml")"
eventually_contains 20 "fail to update cfg,err " mchsrv_log
dump_mchsrv_stop "refused release"
cmp -s "$STACK_DIR/accepted" "$dump" || fail "a refused release replaced the dump"

# The centre answers the first poll with an error: the service starts from the dump, and says
# why.
for status in 500 302; do
  faults "$status"
  dump_mchsrv_start
  mchsrv_ready
  log=$(mchsrv_log)
  expect_contains "status $status: the reason" \
    "configuration centre failed at start (notifications: the configuration centre answered status $status)" \
    "$log"
  expect_contains "status $status: from the dump" "loading the local dump .merchant_default" "$log"
  dump_mchsrv_stop "status $status"
done
faults 0
