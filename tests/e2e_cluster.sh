#!/usr/bin/env bash
# The merchant service on several hosts against a 3-node MariaDB Galera cluster, under a steady
# by-name load with deadlines, through four failures one after the other: a Galera node killed
# (SIGKILL) and restarted, a Galera node cut off from the other two, a Galera node cut off from
# the mchsrv hosts (silent to them), an mchsrv host cut off from its callers, and one host's link
# delayed by 50 ms. Each step prints a row: the calls that
# failed, how long calls still went to the lost node or host, and the p99 latency before,
# during and after. Runs as root, in network namespaces of its own (tests/cluster_lib.sh).
#
#   tests/e2e_cluster.sh SOURCE_DIR BUILD_BIN_DIR     (CLUSTER_LOGS=DIR keeps the run's logs)
set -euo pipefail
source "$(dirname "$0")/cluster_lib.sh" "$1" "$2"
lab_begin

CALLERS=8  # of the load, each with one call in flight
FAILURES=0
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

galera_start_cluster 3
SVC=$LAB_NET.5
lab_host svc 5
for k in 1 2 3; do lab_host "app$k" $((20 + k)); done
lab_host client 50

# ---- The substitutes of the outside services, on the host svc.
wait_first_line() {  # tag: waits until the program's first output line (its port) appears
  for _ in $(seq 150); do
    [ -s "$LAB_DIR/$1.out" ] && return 0
    kill -0 "$(cat "$LAB_DIR/$1.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "lab: $1 did not start:" >&2
  cat "$LAB_DIR/$1.err" >&2
  exit 1
}
uc_key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
lab_spawn svc nacos "$LAB_BIN/devstack-nacos" --listen "$SVC:8848"
DEVSTACK_USERCENTER_KEY=$uc_key lab_spawn svc usercenter "$LAB_BIN/devstack-usercenter" \
  --listen "$SVC:8081" --app merchant --seed "$LAB_ROOT/tools/devstack/usercenter/sample_seed.json"
mkdir -p "$LAB_DIR/apollo"
# The servers of the database: every Galera node, each checked before it serves.
nodes=$(printf '  node_check: galera\n  addrs:'
  for i in 1 2 3; do printf '\n    - "%s:3306"' "$LAB_NET.$((10 + i))"; done)
(umask 077 && sed -e 's/@RPC_PORT@/9720/' -e 's/@METRICS_ADDR@//' \
  -e "s/@MYSQL_USER@/$GALERA_USER/" -e "s/@MYSQL_PASSWORD@/$GALERA_PASSWORD/" \
  -e "s/@MYSQL_DB@/$GALERA_DATABASE/" -e 's/@NACOS_PORT@/8848/' -e "s/ip: 127.0.0.1/ip: $SVC/" \
  -e 's/@LOG_FILE@//' -e 's/@LOG_LEVEL@/info/' -e "s|@UC_URL@|http://$SVC:8081|" \
  -e "s/@UC_KEY@/$uc_key/" "$LAB_ROOT/tools/devstack/local/server.yaml" |
  awk -v nodes="$nodes" '/addr: "@MYSQL_ADDR@"/ { print nodes; next } { print }' \
    >"$LAB_DIR/apollo/server.yaml")
lab_spawn svc apollo "$LAB_BIN/devstack-apollo" --listen "$SVC:8080" --dir "$LAB_DIR/apollo" \
  --app-id merchant
for tag in nacos usercenter apollo; do wait_first_line "$tag"; done

# ---- Three mchsrv hosts, each registering itself in the naming server.
for k in 1 2 3; do
  mkdir -p "$LAB_DIR/app$k"
  lab_spawn "app$k" "mchsrv-$k" env apollo_appid=merchant apollo_cluster=default \
    apollo_namespaces=server.yaml "apollo_ip=$SVC:8080" apollo_tagname=yaml \
    apollo_onenamespacemode= sh -c "cd '$LAB_DIR/app$k' && exec '$LAB_BIN/mchsrv'"
done
for k in 1 2 3; do
  ok=
  for _ in $(seq 200); do
    if lab_in client "$LAB_BIN/mchctl" --addr "$LAB_NET.$((20 + k)):9720" --timeout 1s ping \
      >/dev/null 2>&1; then
      ok=1
      break
    fi
    sleep 0.1
  done
  [ -n "$ok" ] || { tail -n 20 "$LAB_DIR/mchsrv-$k.out" "$LAB_DIR/mchsrv-$k.err" >&2; exit 1; }
done

# ---- The load: by name through the naming server, each call with a deadline of 1 s.
mkfifo "$LAB_DIR/driver.in"
lab_in client "$LAB_BIN/scaleout-driver" --registry "$SVC:8848" --listen-ms 1000 \
  --refresh-ms 100 --concurrency "$CALLERS" --pause-ms 2 --timeout-ms 1000 \
  <"$LAB_DIR/driver.in" >"$LAB_DIR/driver.out" 2>"$LAB_DIR/driver.err" &
echo "$!" >"$LAB_DIR/driver.pid"
exec 7>"$LAB_DIR/driver.in"
DRIVER_DIR=$LAB_DIR
# shellcheck source=driver_lib.sh
source "$(dirname "$0")/driver_lib.sh"
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Every 100 ms, for each Galera node, the rows it has read from mch and whether it is in the
# primary component: "MS COUNT1 STATUS1 COUNT2 STATUS2 COUNT3 STATUS3" (- when it is down).
(
  while :; do
    entry=$(now_ms)
    for i in 1 2 3; do
      count=$(galera_rows_read "$i" mch)
      status=$(galera_status "$i" wsrep_cluster_status)
      entry+=" ${count:--} ${status:--}"
    done
    echo "$entry"
    sleep 0.1
  done
) >"$LAB_DIR/rows.log" 2>/dev/null &
echo "$!" >"$LAB_DIR/rows.pid"

# Of node N between FROM and UNTIL (ms): the time from FROM until it left the primary
# component (or went down), the time from then until its reads last grew, and the rows it read
# meanwhile, as "LEFT LAST READ".
db_loss() {  # node, from, until
  awk -v c=$((2 * $1)) -v from="$2" -v until="$3" '
    $1 < from || $1 >= until { next }
    {
      count = $c; status = $(c + 1)
      if (left == "" && status != "Primary") left = $1 - from
      if (count != "-") {
        if (prev != "" && count > prev) { last = $1 - from; read += count - prev }
        prev = count
      }
    }
    END {
      if (left == "") left = 0
      after = last - left; if (after < 0) after = 0
      printf "%d %d %d\n", left, after, read
    }' "$LAB_DIR/rows.log"
}
# The time from FROM until ADDR last answered a call, in ms (from the driver's last@ fields).
host_lost_after() {  # addr, from (ms since the driver started), line
  local last
  last=$(grep -o " last@$1=[0-9]*" <<<"$3" | cut -d= -f2)
  echo $(( ${last:-0} > $2 ? ${last:-0} - $2 : 0 ))
}
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }

rows=()
# step NAME BREAK MEND LOST MOST: 3 s of load, BREAK, 5 s, MEND, 5 s. LOST is "db N" or "host
# ADDR", the part that went away, or "reads N" for a node that stays but whose reads are of
# interest; MOST the failed calls allowed (those in flight on what went away: at most one per
# caller, CALLERS). No call may reach what went away 2 s after it did.
step() {
  local name=$1 break_cmd=$2 mend_cmd=$3 lost=$4 most=$5 before during after start mid failed
  local wall_break wall_mend t_break left=- lost_ms=- read=-
  sleep 3
  driver_mark
  sleep 3
  driver_mark; before=$(driver_field "$line" p99); start=$line
  wall_break=$(now_ms)
  t_break=$(driver_field "$line" t)
  eval "$break_cmd"
  sleep 5
  driver_mark; during=$(driver_field "$line" p99); mid=$line
  wall_mend=$(now_ms)
  eval "$mend_cmd"
  sleep 5
  driver_mark; after=$(driver_field "$line" p99)
  failed=$(($(driver_field "$line" failed) - $(driver_field "$start" failed)))
  case $lost in
    db*) read -r left lost_ms read < <(db_loss "${lost#db }" "$wall_break" "$wall_mend") ;;
    host*) lost_ms=$(host_lost_after "${lost#host }" "$t_break" "$mid") ;;
    reads*) read -r _ _ read < <(db_loss "${lost#reads }" "$wall_break" "$wall_mend") ;;
  esac
  [ "$failed" -le "$most" ] || fail "$name: $failed calls failed, more than $most"
  [ "$lost_ms" = - ] || [ "$lost_ms" -le 2000 ] || fail "$name: calls went there ${lost_ms} ms on"
  rows+=("$(printf '%-38s %6s %6s %8s %7s %8s %8s %8s' "$name" "$failed" "$left" "$lost_ms" \
    "$read" "$(ms "$before")" "$(ms "$during")" "$(ms "$after")")")
  [ "$(driver_field "$line" ok)" -gt "$(driver_field "$start" ok)" ] || fail "$name: no call answered"
  echo "step done: $name"
}

step "SIGKILL db2, restart it" "galera_kill 2" "galera_restart 2 120" "db 2" 0
step "partition db3 from db1, db2" "lab_partition db3 $LAB_NET.11 $LAB_NET.12" \
  "lab_heal db3; galera_wait_synced 3 120" "db 3" 0
step "partition db1 from the mchsrv hosts" \
  "lab_partition db1 $LAB_NET.21 $LAB_NET.22 $LAB_NET.23" "lab_heal db1" "db 1" "$CALLERS"
step "partition app2 from its callers" "lab_partition app2 $LAB_NET.50" "lab_heal app2" \
  "host $LAB_NET.22:9720" "$CALLERS"
step "delay db1's link by 50 ms" "lab_delay db1 50" "lab_undelay db1" "reads 1" 0

exec 7>&-
# CLUSTER_LOGS=DIR keeps the logs of the run there.
if [ -n "${CLUSTER_LOGS:-}" ]; then
  mkdir -p "$CLUSTER_LOGS"
  cp "$LAB_DIR"/*.log "$LAB_DIR"/*.out "$LAB_DIR"/*.err "$CLUSTER_LOGS"/ 2>/dev/null || true
fi
echo
printf '%-38s %6s %6s %8s %7s %8s %8s %8s\n' step failed left "lost(ms)" reads "p99 bef" during after
for row in "${rows[@]}"; do echo "$row"; done
cat <<'NOTE'
failed: calls that failed in the step; left: ms from the fault until the Galera node was down or
out of the primary component; lost: ms from then (from the fault, for a host) until the last
call that reached the lost node or host; reads: rows the node read from the fault until it was
mended; p99 in ms of the calls before, during and after the fault.
NOTE
if [ "$FAILURES" -ne 0 ]; then
  echo "FAILED: $FAILURES check(s)"
  exit 1
fi
echo PASSED
