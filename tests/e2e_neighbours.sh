#!/usr/bin/env bash
# mchsrv with failing neighbours: the database, the user centre and the configuration centre
# go away and come back while it serves. Ends with a stop during a slow call, which the stop
# gives up after its time limit, with a second signal that must not cut the stop short.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start
mchsrv_start
mchsrv_ready

login_alice() { call --timeout 60s Login '{"userName":"alice","passWord":"alice-local-pass"}'; }
elapsed_ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# --- MariaDB stopped: errors come quickly, the service stays up, and recovers.
"$E2E_ROOT/scripts/mariadb" stop "$STACK_DIR/mariadb" >/dev/null
start=$(date +%s%N)
out=$(call GetMchInfo '{"name":"acme"}')
took=$(elapsed_ms "$start")
expect_not_contains "database down: an error" '"secret"' "$out"
[ "$took" -lt 5000 ] || fail "database down: the error took ${took}ms"
expect_eq "database down: still serving" pong "$(call ping)"
expect_contains "database down: logins go on" '"userName":"alice"' "$(login_alice)"
MARIADB_PORT=$MARIADB_PORT stack_start_mariadb
eventually_contains 20 '"secret":"acme-secret"' call GetMchInfo '{"name":"acme"}'

# --- Configuration centre down: the configuration stays; a change made meanwhile arrives once
# the centre is back. The change gives the user centre a wrong key (the next login fails) and
# moves rpc_port (read at start only, so the service stays where it is).
stack_kill apollo
sleep 3
expect_contains "centre down: logins go on" '"userName":"alice"' "$(login_alice)"
STACK_RPC_PORT=9721 UC_KEY=wrong-key stack_write_config
APOLLO_LISTEN_PORT=$APOLLO_PORT stack_start_apollo
# The restarted substitute numbers its releases from 1 again; one more release gets past the
# number the service has already seen.
STACK_RPC_PORT=9721 UC_KEY=wrong-key stack_write_config
eventually_contains 20 "签名错误" login_alice
expect_eq "rpc_port change needs a restart" pong "$(call ping)"
expect_contains "not on the new port" "connect" "$(CALL_PORT=9721 call ping)"
expect_not_contains "change applied quietly" "fail to update cfg" "$(mchsrv_log)"

# A change the service cannot use is refused with one line, and nothing changes.
stack_put_config "$(sed 's/^rpc_port: .*/rpc_port: "9722"/' "$STACK_DIR/apollo/server.yaml")"
eventually_contains 20 "fail to update cfg,err " mchsrv_log
expect_contains "refused change keeps the client" "签名错误" "$(login_alice)"
STACK_RPC_PORT=9720 stack_write_config
eventually_contains 20 '"userName":"alice"' login_alice

# --- User centre down: logins fail at once, the other methods go on.
stack_kill usercenter
start=$(date +%s%N)
out=$(login_alice)
took=$(elapsed_ms "$start")
expect_not_contains "user centre down: an error" '"userName"' "$out"
[ "$took" -lt 5000 ] || fail "user centre down: the error took ${took}ms"
expect_contains "user centre down: lookups go on" '"secret":"acme-secret"' \
  "$(call GetMchInfo '{"name":"acme"}')"

# --- User centre slow (the client allows 30 s): lookups go on; a stop meanwhile waits for the
# login for stop_timeout_ms (20 s) after its stop delay (1 s), then gives it up: its user-centre
# request is abandoned and it is answered "tarvel.server: shutting down". A second signal does
# not cut the stop short.
UC_LISTEN_PORT=$UC_PORT stack_start_usercenter --delay-path /Api/login/login --delay-ms 40000
start=$(date +%s%N)
(login_alice >"$STACK_DIR/slow-login.out"; elapsed_ms "$start" >"$STACK_DIR/slow-login.ms") &
slow_login=$!
sleep 1
expect_contains "user centre slow: lookups go on" '"secret":"acme-secret"' \
  "$(call GetMchInfo '{"name":"acme"}')"
kill -TERM "$MCHSRV_PID"
sleep 0.5
kill -INT "$MCHSRV_PID"
sleep 1
kill -0 "$MCHSRV_PID" 2>/dev/null || fail "the second signal ended the stop early"
wait "$slow_login"
took=$(cat "$STACK_DIR/slow-login.ms")
expect_contains "user centre slow: given up by the stop" "tarvel.server: shutting down" \
  "$(cat "$STACK_DIR/slow-login.out")"
[ "$took" -ge 21000 ] && [ "$took" -lt 26000 ] ||
  fail "user centre slow: the login answered after ${took}ms, not after about 22s"
mchsrv_wait 15
expect_eq "stop after a slow call: status" 0 "$MCHSRV_STATUS"
log=$(mchsrv_log)
expect_contains "one stop entry" "receive signal:15 , server stopping ..." "$log"
expect_not_contains "second signal absorbed" "receive signal:2 " "$log"
expect_contains "exited" '"msg":"server exited"' "$log"
