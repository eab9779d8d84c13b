# shellcheck shell=bash
# A lab of several hosts on one machine, for tests of failures between hosts (needs root).
#
# A test script sources this file with the source tree and the directory of the built programs
# as its two arguments, then calls lab_begin, which re-executes the script inside a network
# namespace of its own (the "lab"), holding a bridge. Each host is one more network namespace
# with one link (eth0) to that bridge; nothing in the lab reaches any other network.
#
#   lab_host NAME N          a host at 10.77.0.N; `lab_in NAME CMD...` runs a command on it
#   galera_start_cluster N   N Galera nodes on hosts db1..dbN (10.77.0.11...), the first made
#                            with --wsrep-new-cluster, the others joining by rsync state
#                            transfer; loads db/schema.sql and db/sample.sql and an account
#                            (GALERA_USER / GALERA_PASSWORD / GALERA_DATABASE) reachable from
#                            the lab's addresses
#   galera_kill I            SIGKILLs node I; galera_restart I starts it again and waits until
#                            it is Synced; galera_state I prints its wsrep_local_state_comment;
#                            galera_rows_read I TABLE prints the rows node I has read from TABLE
#                            of GALERA_DATABASE (its user statistics are on), empty when down
#   lab_partition NAME ADDR...   drops every packet between host NAME and the addresses
#   lab_heal NAME                undoes lab_partition
#   lab_delay NAME MS            delays both directions of host NAME's link by MS milliseconds
#                                (a vde hub and wirefilter between its link and the bridge)
#   lab_undelay NAME             takes the delay away
#
# The Galera nodes run as the user mysql, with data directories it owns: the rsync daemon of
# the state transfer runs as the server's user and has to write the joiner's data directory.
# Everything the lab starts is stopped by lab_end, which runs on exit.

set -euo pipefail

LAB_ROOT=$(cd "$1" && pwd)
LAB_BIN=$(cd "$2" && pwd)
LAB_NET=10.77.0
LAB_DIR=
LAB_HOSTS=()          # names, in order of creation
declare -A LAB_HOLDER  # host name -> pid of the process holding its namespace
declare -A LAB_ADDR    # host name -> address
GALERA_NODES=0
GALERA_USER=merchant
GALERA_PASSWORD=lab-secret
GALERA_DATABASE=merchant
GALERA_PROVIDER=${GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}

lab_begin() {
  if [ -z "${LAB_IN_NETNS:-}" ]; then
    LAB_IN_NETNS=1 exec unshare -n -- bash ${LAB_TRACE:+-x} "$0" "$LAB_ROOT" "$LAB_BIN"
  fi
  for tool in nft vde_switch wirefilter rsync; do
    command -v "$tool" >/dev/null || {
      echo "lab: $tool is missing (scripts/setup nftables vde2 rsync galera-4)" >&2
      exit 2
    }
  done
  [ -f "$GALERA_PROVIDER" ] || {
    echo "lab: no Galera provider at $GALERA_PROVIDER (install galera-4)" >&2
    exit 2
  }
  LAB_DIR=$(mktemp -d /tmp/mchlab.XXXXXX)
  # The mysql user has to reach its data directories below.
  chmod 755 "$LAB_DIR"
  trap lab_end EXIT
  ip link set lo up
  ip link add lab0 type bridge
  ip link set lab0 up
}

lab_end() {
  local status=$? name pid pid_file dir
  # The shell's notes on the jobs killed below say nothing of use.
  exec 3>&2 2>/dev/null
  for pid_file in "$LAB_DIR"/*.pid; do
    [ -f "$pid_file" ] || continue
    pid=$(cat "$pid_file")
    kill -KILL "$pid" 2>/dev/null || true
  done
  # Whatever still runs on a host (a transfer script's rsync, say), and then its namespace.
  for name in "${LAB_HOSTS[@]}"; do
    lab_kill_host_processes "$name"
    kill -KILL "${LAB_HOLDER[$name]}" 2>/dev/null || true
  done
  for dir in "$LAB_DIR"/vde-*; do
    [ -d "$dir" ] && lab_undelay "${dir##*/vde-}"
  done
  wait || true
  exec 2>&3 3>&-
  if [ "$status" -ne 0 ] && [ -n "$LAB_DIR" ]; then
    for file in "$LAB_DIR"/db*/error.log; do
      [ -s "$file" ] || continue
      echo "---- $file"
      tail -n 20 "$file"
    done
  fi
  [ -z "$LAB_DIR" ] || rm -rf "$LAB_DIR"
  exit "$status"
}

# A host NAME at 10.77.0.N on the lab's bridge.
lab_host() {
  local name=$1 addr=$LAB_NET.$2 holder
  # A process that does nothing holds the host's namespace; commands enter it by its pid.
  unshare -n -- sleep infinity </dev/null >/dev/null 2>&1 &
  holder=$!
  LAB_HOLDER[$name]=$holder
  LAB_ADDR[$name]=$addr
  LAB_HOSTS+=("$name")
  # Wait for the new namespace to exist (it differs from ours once unshare has run).
  for _ in $(seq 1 100); do
    [ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.01
  done
  ip link add "h-$name" type veth peer name "x-$name"
  ip link set "h-$name" master lab0 up
  ip link set "x-$name" netns "$holder"
  lab_in "$name" ip link set lo up
  lab_in "$name" ip link set "x-$name" name eth0
  lab_in "$name" ip addr add "$addr/24" dev eth0
  lab_in "$name" ip link set eth0 up
}

# Kills every process in host NAME's namespace but its holder.
lab_kill_host_processes() {
  local ns proc pid
  ns=$(readlink "/proc/${LAB_HOLDER[$1]}/ns/net") || return 0
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" != "${LAB_HOLDER[$1]}" ] || continue
    [ "$(readlink "$proc/ns/net" 2>/dev/null)" = "$ns" ] && kill -KILL "$pid" 2>/dev/null
  done
  return 0
}

lab_in() {
  local name=$1
  shift
  nsenter -t "${LAB_HOLDER[$name]}" -n -- "$@"
}

# Runs a command on a host in the background; its pid goes to LAB_DIR/TAG.pid, its output to
# LAB_DIR/TAG.out and .err. Sets LAB_PID.
lab_spawn() {
  local name=$1 tag=$2
  shift 2
  nsenter -t "${LAB_HOLDER[$name]}" -n -- "$@" </dev/null >"$LAB_DIR/$tag.out" \
    2>"$LAB_DIR/$tag.err" &
  LAB_PID=$!
  echo "$LAB_PID" >"$LAB_DIR/$tag.pid"
}

lab_partition() {
  local name=$1 set
  shift
  set=$(IFS=,; echo "$*")
  lab_in "$name" nft -f - <<EOF
table inet lab_partition {
  chain input { type filter hook input priority 0; policy accept; ip saddr { $set } drop; }
  chain output { type filter hook output priority 0; policy accept; ip daddr { $set } drop; }
}
EOF
}

lab_heal() {
  lab_in "$1" nft delete table inet lab_partition
}

# Puts a vde hub and a wirefilter between host NAME's link and the bridge: the link's lab end
# goes to a bridge of its own with tap A, which the hub serves; wirefilter relays between the
# hub and tap B, on the lab's bridge, delaying both directions.
lab_delay() {
  local name=$1 ms=$2 dir=$LAB_DIR/vde-$1
  mkdir -p "$dir"
  ip tuntap add "ta-$name" mode tap
  ip tuntap add "tb-$name" mode tap
  ip link add "bd-$name" type bridge
  ip link set "bd-$name" up
  ip link set "h-$name" nomaster
  ip link set "h-$name" master "bd-$name"
  ip link set "ta-$name" master "bd-$name" up
  ip link set "tb-$name" master lab0 up
  vde_switch --daemon --hub --tap "ta-$name" --sock "$dir/sock" --pidfile "$dir/switch.pid" \
    </dev/null >"$dir/switch.log" 2>&1
  setsid -f sh -c "echo \$\$ >'$dir/filter.pid'; sleep infinity | \
    wirefilter -v '$dir/sock:tap://tb-$name' -d $ms" </dev/null >"$dir/filter.log" 2>&1
  for _ in $(seq 1 100); do
    [ -s "$dir/switch.pid" ] && [ -s "$dir/filter.pid" ] && break
    sleep 0.05
  done
}

lab_undelay() {
  local name=$1 dir=$LAB_DIR/vde-$1
  # The filter's shell leads a process group of its own (setsid): the pipe's processes go too.
  kill -TERM -- "-$(cat "$dir/filter.pid")" 2>/dev/null || true
  kill -TERM "$(cat "$dir/switch.pid")" 2>/dev/null || true
  ip link set "h-$name" nomaster
  ip link set "h-$name" master lab0
  ip link del "bd-$name" 2>/dev/null || true
  ip link del "ta-$name" 2>/dev/null || true
  ip link del "tb-$name" 2>/dev/null || true
  rm -rf "$dir"
}

# ---- Galera

galera_dir() { echo "$LAB_DIR/db$1"; }

galera_admin() {  # node, mariadb arguments: the node's root account over its socket
  local node=$1
  shift
  mariadb --no-defaults --default-character-set=utf8mb4 --protocol=socket \
    --socket="$(galera_dir "$node")/mysqld.sock" --connect-timeout=2 -uroot "$@"
}

galera_status() {  # node, status variable name; empty when the node does not answer
  { galera_admin "$1" -N -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null || true; } | cut -f2
}

galera_state() { galera_status "$1" wsrep_local_state_comment; }

galera_rows_read() {  # node, table
  galera_admin "$1" -N -e "SELECT ROWS_READ FROM information_schema.TABLE_STATISTICS
    WHERE TABLE_SCHEMA = '$GALERA_DATABASE' AND TABLE_NAME = '$2'" 2>/dev/null || true
}

galera_cluster_address() {
  local i addrs=()
  for i in $(seq 1 "$GALERA_NODES"); do addrs+=("$LAB_NET.$((10 + i))"); done
  echo "gcomm://$(IFS=,; echo "${addrs[*]}")"
}

galera_launch() {  # node, extra server arguments
  local node=$1 dir
  shift
  dir=$(galera_dir "$node")
  rm -f "$dir/mysqld.sock" "$dir/mariadbd.pid"
  lab_spawn "db$node" "db$node-server" mariadbd --no-defaults --user=mysql \
    --datadir="$dir/data" --socket="$dir/mysqld.sock" --pid-file="$dir/mariadbd.pid" \
    --log-error="$dir/error.log" --port=3306 --bind-address="$LAB_NET.$((10 + node))" \
    --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --performance-schema=OFF --innodb-buffer-pool-size=32M --innodb-log-file-size=16M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=500 --max-allowed-packet=16M \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$GALERA_PROVIDER" \
    --wsrep-cluster-name=merchant-lab --wsrep-cluster-address="$(galera_cluster_address)" \
    --wsrep-node-address="$LAB_NET.$((10 + node))" --wsrep-node-name="db$node" \
    --wsrep-sst-method=rsync --wsrep-slave-threads=2 --userstat=ON \
    --wsrep-provider-options="gcache.size=64M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S" \
    "$@"
  # The pid of nsenter is the server's once it has exec'd.
  echo "$LAB_PID" >"$dir/server.pid"
}

galera_wait_synced() {  # node, seconds
  local node=$1 limit=${2:-120}
  for _ in $(seq 1 $((limit * 10))); do
    [ "$(galera_state "$node")" = Synced ] && return 0
    kill -0 "$(cat "$(galera_dir "$node")/server.pid")" 2>/dev/null || {
      echo "lab: Galera node $node died; see $(galera_dir "$node")/error.log" >&2
      tail -n 30 "$(galera_dir "$node")/error.log" >&2
      return 1
    }
    sleep 0.1
  done
  echo "lab: Galera node $node not Synced within ${limit}s (state $(galera_state "$node"))" >&2
  tail -n 30 "$(galera_dir "$node")/error.log" >&2
  return 1
}

galera_start_cluster() {
  local count=$1 node dir
  GALERA_NODES=$count
  for node in $(seq 1 "$count"); do
    lab_host "db$node" $((10 + node))
    dir=$(galera_dir "$node")
    mkdir -p "$dir/data"
    if [ "$node" -eq 1 ]; then
      mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" --force \
        --skip-name-resolve --auth-root-authentication-method=normal --skip-test-db \
        >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
    fi
    chown -R mysql:mysql "$dir"
  done
  galera_launch 1 --wsrep-new-cluster
  galera_wait_synced 1
  galera_load
  for node in $(seq 2 "$count"); do
    galera_launch "$node"
    galera_wait_synced "$node"
  done
}

# The account, reachable from any address of the lab, the database, its schema and samples.
galera_load() {
  galera_admin 1 <<EOF
CREATE DATABASE \`$GALERA_DATABASE\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER '$GALERA_USER'@'$LAB_NET.%' IDENTIFIED BY '$GALERA_PASSWORD';
GRANT SELECT ON \`$GALERA_DATABASE\`.* TO '$GALERA_USER'@'$LAB_NET.%';
EOF
  galera_admin 1 "$GALERA_DATABASE" <"$LAB_ROOT/db/schema.sql"
  galera_admin 1 "$GALERA_DATABASE" <"$LAB_ROOT/db/sample.sql"
}

galera_kill() {
  local dir
  dir=$(galera_dir "$1")
  kill -KILL "$(cat "$dir/server.pid")" 2>/dev/null || true
  wait "$(cat "$dir/server.pid")" 2>/dev/null || true
}

galera_restart() {
  galera_launch "$1"
  galera_wait_synced "$1" "${2:-120}"
}
