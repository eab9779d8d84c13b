#!/usr/bin/env bash
# The five methods of the running service over the wire, as a database user with no more than
# the grants docs/operations.md gives; its announcement in the naming server while it serves,
# and its orderly stop on SIGTERM.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start

# The read-only user of docs/operations.md, with its GRANT lines as they stand there.
grants=$(sed -n "s/^ *\(GRANT SELECT ON merchant\.[a-z_]* TO\) 'merchant_ro'@'10\.0\.0\.%';$/\1 e2e_ro@'127.0.0.1';/p" \
  "$E2E_ROOT/docs/operations.md")
expect_eq "grants of docs/operations.md" 4 "$(grep -c . <<<"$grants")"
mariadb --no-defaults --protocol=socket --socket="$MARIADB_SOCKET" -uroot "$MARIADB_DATABASE" <<SQL
CREATE USER e2e_ro@'127.0.0.1' IDENTIFIED BY 'e2e-ro-password';
${grants//merchant./$MARIADB_DATABASE.}
SQL
MARIADB_USER=e2e_ro MARIADB_PASSWORD=e2e-ro-password stack_write_config
mchsrv_start
mchsrv_ready

out=$(call GetMchInfo '{"name":"acme"}')
expect_contains "GetMchInfo" '"name":"acme","secret":"acme-secret","desc":"Acme shop"' "$out"
expect_contains "GetMchInfo leaves id 0" '"id":0' "$out"
expect_eq "GetMchInfo unknown" "sql: no rows in result set" "$(call GetMchInfo '{"name":"nobody"}')"
expect_eq "GetMchInfo empty" "missing required parameters, please refer to the document" \
  "$(call GetMchInfo '{}')"

out=$(call GetUserMch '{"sectionName":"sales"}')
expect_contains "GetUserMch" '"id":1,"name":"acme","secret":""' "$out"
expect_contains "GetUserMch quote" '"name":"O'"'"'Hare Foods"' \
  "$(call GetUserMch '{"sectionName":"it'"'"'s"}')"

expect_eq "GetAppList" '{"apps":[{"App":"game1","Name":"Game One"},{"App":"game2","Name":"Game Two"}]}' \
  "$(call GetAppList '{"mchId":"acme"}')"
expect_eq "GetAppList of a channel" '{"apps":[{"App":"game1","Name":"Game One (B)"}]}' \
  "$(call GetAppList '{"mchId":"acme","channelId":"ch_b"}')"
expect_eq "GetChannelList VGame" \
  '{"channels":[{"Channel":"ch_b","Name":"Channel B"},{"Channel":"ch_d","Name":"Channel D"}]}' \
  "$(call GetChannelList '{"mchId":"acme","type":"VGame"}')"
expect_eq "GetChannelList of an app" \
  '{"channels":[{"Channel":"ch_a","Name":"Channel A"},{"Channel":"ch_b","Name":"Channel B"}]}' \
  "$(call GetChannelList '{"mchId":"acme","appId":"game1"}')"
expect_eq "GetChannelList empty" '{"channels":[]}' "$(call GetChannelList '{"mchId":"empty"}')"

out=$(call Login '{"userName":"alice","passWord":"alice-local-pass"}')
expect_contains "Login by password" '"id":1,"userName":"alice","nickName":"Alice"' "$out"
token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$out")
expect_eq "token length" 32 "${#token}"
out=$(call Login "{\"token\":\"$token\"}")
expect_contains "Login by token" "\"userName\":\"alice\",\"nickName\":\"Alice\",\"token\":\"$token\"" \
  "$out"
out=$(call Login '{"userName":"alice","passWord":"wrong-password-e2e"}')
expect_not_contains "Login refused" '"userName"' "$out"
log=$(mchsrv_log)
expect_contains "Login failed entry" '"msg":"Login failed"' "$log"
expect_contains "Login failed param" '"param":"user_name:\"alice\" "' "$log"
expect_not_contains "password not logged" "wrong-password-e2e" "$log"
expect_contains "GetMchInfo failed entry" \
  '"msg":"GetMchInfo failed","error":"sql: no rows in result set"' "$log"

expect_eq "ping" pong "$(call ping)"

expect_contains "registered" "\"instanceId\":\"$E2E_ADDR#$STACK_RPC_PORT#" "$(nacos_hosts)"

expect_eq "banner" $'Version: v2.1.2\nBuildTime: 2020-11-14 10:38:12' \
  "$(head -n 2 "$STACK_DIR/mchsrv.out")"
expect_eq "banner's empty line" "" "$(sed -n 3p "$STACK_DIR/mchsrv.out")"
expect_contains "serving entry" "server[name:merchant mode:local] serving on port:$STACK_RPC_PORT" \
  "$(mchsrv_log)"

kill -TERM "$MCHSRV_PID"
mchsrv_wait
expect_eq "exit status after SIGTERM" 0 "$MCHSRV_STATUS"
log=$(mchsrv_log)
expect_contains "stop entry" "receive signal:15 , server stopping ..." "$log"
expect_contains "exited entry" '"msg":"server exited"' "$log"
expect_not_contains "deregistered" "$E2E_ADDR#$STACK_RPC_PORT#" "$(nacos_hosts)"
