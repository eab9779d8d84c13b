# shellcheck shell=bash
# Support of the end-to-end tests: each test script sources this file with the source tree and
# the directory of the built programs as its two arguments.
#
# e2e_begin re-executes the test inside a network namespace of its own (needs root): loopback
# up and a veth pair whose first end carries 10.1.2.3/24, so that mchsrv, which listens on the
# host's first non-loopback IPv4 address, listens on 10.1.2.3 and no traffic leaves the
# namespace. The local stack (tools/devstack/local/stack.sh) runs in a private directory that
# is removed at the end.

set -euo pipefail

E2E_ROOT=$(cd "$1" && pwd)
E2E_BIN=$(cd "$2" && pwd)
E2E_ADDR=10.1.2.3
E2E_FAILURES=0
MCHSRV_PID=

e2e_begin() {
  if [ -z "${E2E_IN_NETNS:-}" ]; then
    # E2E_TRACE=1 traces the test inside the namespace.
    E2E_IN_NETNS=1 exec unshare -n -- bash ${E2E_TRACE:+-x} "$0" "$E2E_ROOT" "$E2E_BIN"
  fi
  STACK_ROOT=$E2E_ROOT
  STACK_BIN=$E2E_BIN
  STACK_DIR=$(mktemp -d /tmp/mche2e.XXXXXX)
  # shellcheck source=../tools/devstack/local/stack.sh
  source "$E2E_ROOT/tools/devstack/local/stack.sh"
  stack_netns_network "$E2E_ADDR"
  trap e2e_end EXIT
}

e2e_end() {
  local status=$?
  if [ -n "$MCHSRV_PID" ]; then
    kill -KILL "$MCHSRV_PID" 2>/dev/null || true
  fi
  stack_stop
  if [ "$status" -ne 0 ] || [ "$E2E_FAILURES" -ne 0 ]; then
    echo "---- mchsrv output (last run)"
    tail -n 40 "$STACK_DIR/mchsrv.out" 2>/dev/null || true
    tail -n 20 "$STACK_DIR/mchsrv.err" 2>/dev/null || true
    local file
    for file in "$STACK_DIR"/*.err "$STACK_DIR/run-local.out" "$STACK_DIR/mariadb/error.log"; do
      [ -s "$file" ] || continue
      echo "---- $file"
      tail -n 15 "$file"
    done
    echo "FAILED: $E2E_FAILURES check(s) failed, exit status $status"
    rm -rf "$STACK_DIR"
    exit 1
  fi
  rm -rf "$STACK_DIR"
  echo "PASSED"
}

fail() {
  echo "FAIL: $*" >&2
  E2E_FAILURES=$((E2E_FAILURES + 1))
}

expect_eq() {  # name, expected, got
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

expect_contains() {  # name, needle, haystack
  [[ $3 == *"$2"* ]] || fail "$1: [$2] not in [$3]"
}

expect_not_contains() {  # name, needle, haystack
  [[ $3 != *"$2"* ]] || fail "$1: [$2] unexpectedly in [$3]"
}

# Starts mchsrv in the background in STACK_DIR with the apollo_* environment; its output goes
# to STACK_DIR/mchsrv.out and .err.
mchsrv_start() {
  stack_spawn_mchsrv
  MCHSRV_PID=$STACK_MCHSRV_PID
}

# Waits for mchsrv to end (up to SECONDS, default 20) and sets MCHSRV_STATUS to its exit
# status, or to "running" when it did not end in time.
mchsrv_wait() {
  local seconds=${1:-20}
  MCHSRV_STATUS=running
  for _ in $(seq $((seconds * 10))); do
    if ! kill -0 "$MCHSRV_PID" 2>/dev/null; then
      MCHSRV_STATUS=0
      wait "$MCHSRV_PID" || MCHSRV_STATUS=$?
      MCHSRV_PID=
      return
    fi
    sleep 0.1
  done
}

# Waits until mchsrv answers a ping on its port (up to 20 s).
mchsrv_ready() {
  stack_wait_mchsrv "$E2E_ADDR" "$MCHSRV_PID" && return 0
  fail "mchsrv did not start serving"
  return 1
}

# mchctl against the service; prints standard output and standard error together, whatever
# its exit status.
call() {
  "$E2E_BIN/mchctl" --addr "$E2E_ADDR:${CALL_PORT:-$STACK_RPC_PORT}" "$@" 2>&1 || true
}

# Polls `command...` (up to SECONDS) until its output contains NEEDLE; fails otherwise.
# The limit is wall-clock time, however long each try of the command takes.
eventually_contains() {  # seconds, needle, command...
  local seconds=$1 needle=$2 out= until=$((SECONDS + $1))
  shift 2
  while :; do
    out=$("$@" 2>&1 || true)
    [[ $out == *"$needle"* ]] && return 0
    [ "$SECONDS" -lt "$until" ] || break
    sleep 0.1
  done
  fail "after ${seconds}s [$needle] not in [$out] of: $*"
}

# The service's instances in the naming server.
nacos_hosts() {
  curl -s "http://127.0.0.1:$NACOS_PORT/nacos/v1/ns/instance/list?serviceName=merchant"
}

# Kills the substitute started as NAME at once (no orderly stop) and waits for it to end.
stack_kill() {
  local pid
  pid=$(cat "$STACK_DIR/$1.pid")
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

mchsrv_log() { cat "$STACK_DIR/mchsrv.out" 2>/dev/null || true; }

# A MariaDB session of root on the stack's database, fed statement by statement (-n flushes
# each answer), for holding locks across the test's steps. It leaves the driver's input
# (fd 7, driver_start) closed.
db_session_start() {
  coproc DB_SESSION {
    exec 7>&-
    mariadb --no-defaults --protocol=socket --socket="$STACK_DIR/mariadb/mysqld.sock" -uroot \
      --batch --skip-column-names -n "$MARIADB_DATABASE" 2>&1
  }
}

# db_session SQL MARK: runs SQL in the session, then waits (up to 20 s) for MARK.
db_session() {
  local reply
  echo "$1 SELECT '$2';" >&"${DB_SESSION[1]}"
  while IFS= read -r -t 20 reply <&"${DB_SESSION[0]}"; do
    [ "$reply" = "$2" ] && return 0
    echo "database session: $reply" >&2
  done
  fail "the database session did not answer $2"
  return 1
}

# shellcheck source=driver_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/driver_lib.sh"
