#!/usr/bin/env bash
# Callers that hang up, against the real MariaDB server: while a session holds
# `LOCK TABLES mch WRITE`, thousands of callers (hangup-callers) each send one GetMchInfo
# without a time limit and close their connection at once, with no limit of calls in flight
# (max_in_flight 0). Then:
#   - mchsrv's descriptors stay bounded by the callers connected at once, and come back to
#     what they were; its memory grows by little;
#   - once the lock ends, MariaDB receives no statement for any of those calls (its general
#     log after the UNLOCK): a call whose caller has gone gives up its pool wait;
#   - the service answers a new caller at once;
#   - Logins of callers that hang up while the user centre stalls give their user-centre
#     places back at once: a new Login is not refused as one too many.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin
stack_start
config=$(sed -e 's/^  max_open: .*/  max_open: 4/' -e 's/^  max_idle: .*/  max_idle: 4/' \
  -e '/^max_in_flight:/d' "$STACK_DIR/apollo/server.yaml")
stack_put_config "$config"$'\n'"max_in_flight: 0"
mchsrv_start
mchsrv_ready
expect_contains "GetMchInfo before the lock" '"name":"acme"' "$(call GetMchInfo '{"name":"acme"}')"

descriptors() { find "/proc/$MCHSRV_PID/fd" -mindepth 1 -maxdepth 1 | wc -l; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$MCHSRV_PID/status"; }
fds_before=$(descriptors)
rss_before=$(rss_kb)

db_session_start
db_session "SET GLOBAL log_output = 'FILE';
  SET GLOBAL general_log_file = '$STACK_DIR/general.log'; SET GLOBAL general_log = 1;" logging
db_session "LOCK TABLES mch WRITE;" locked

callers=6000
at_once=200
"$E2E_BIN/hangup-callers" --addr "$E2E_ADDR:$STACK_RPC_PORT" --callers "$callers" \
  --at-once "$at_once" 2>"$STACK_DIR/callers.err" &
hangups=$!
fds_peak=$fds_before rss_peak=$rss_before
while kill -0 "$hangups" 2>/dev/null; do
  now=$(descriptors)
  [ "$now" -le "$fds_peak" ] || fds_peak=$now
  now=$(rss_kb)
  [ "$now" -le "$rss_peak" ] || rss_peak=$now
  sleep 0.05
done
wait "$hangups" || fail "hangup-callers: $(head -n 3 "$STACK_DIR/callers.err")"
fds_after=$fds_peak
for _ in $(seq 100); do
  fds_after=$(descriptors)
  [ "$fds_after" -le $((fds_before + 2)) ] && break
  sleep 0.1
done
echo "descriptors $fds_before -> peak $fds_peak -> $fds_after; RSS ${rss_before} kB -> peak ${rss_peak} kB"
[ "$fds_peak" -le $((fds_before + at_once + 50)) ] ||
  fail "descriptors grew from $fds_before to $fds_peak with $at_once callers at once"
[ "$fds_after" -le $((fds_before + 2)) ] ||
  fail "descriptors stayed at $fds_after (from $fds_before) after the callers left"
[ "$rss_peak" -le $((rss_before + 40 * 1024)) ] ||
  fail "RSS grew from ${rss_before} kB to ${rss_peak} kB"

db_session "UNLOCK TABLES;" unlocked
# Time for anything still queued to reach MariaDB.
sleep 1
stale=$(awk '/UNLOCK TABLES/ { after = 1; next } after && /acme/ { n++ } END { print n + 0 }' \
  "$STACK_DIR/general.log")
expect_eq "statements for hung-up calls after the lock" 0 "$stale"
db_session "SET GLOBAL general_log = 0;" quiet
expect_contains "GetMchInfo after the lock" '"name":"acme"' \
  "$(call --timeout 5s GetMchInfo '{"name":"acme"}')"

# --- The user centre stalls: hung-up Logins do not keep its places (64) taken.
stack_kill usercenter
UC_LISTEN_PORT=$UC_PORT stack_start_usercenter --delay-path /Api/login/login --delay-ms 40000
"$E2E_BIN/hangup-callers" --addr "$E2E_ADDR:$STACK_RPC_PORT" --method Login --callers 400 \
  --at-once 100 2>"$STACK_DIR/callers.err" ||
  fail "hangup-callers: $(head -n 3 "$STACK_DIR/callers.err")"
refused=
for _ in $(seq 20); do
  out=$(call --timeout 500ms Login '{"userName":"alice","passWord":"alice-local-pass"}')
  [[ $out == *"too many requests"* ]] || { refused=; break; }
  refused=$out
  sleep 0.2
done
expect_eq "a new Login while the user centre stalls, refused" "" "$refused"
