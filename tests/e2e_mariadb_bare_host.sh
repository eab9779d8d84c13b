#!/usr/bin/env bash
# scripts/mariadb on a bare machine: no environment beyond PATH and HOME (so no locale), and
# neither this host's name nor "localhost" resolves. The server must initialise, start and load
# the sample rows with their non-ASCII texts intact. Runs in namespaces of its own (needs root):
# a host name of its own, an empty /etc/hosts and a network with loopback only.
set -euo pipefail
root=$(cd "$1" && pwd)

if [ -z "${BARE_HOSTS_FILE:-}" ]; then
  hosts=$(mktemp)
  status=0
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root BARE_HOSTS_FILE="$hosts" \
    unshare -n -m -u -- bash "$0" "$@" || status=$?
  rm -f "$hosts"
  [ "$status" -eq 0 ] && echo PASSED
  exit "$status"
fi

mount --bind "$BARE_HOSTS_FILE" /etc/hosts
hostname nonexistent-host-xyz
ip link set lo up
if getent hosts localhost >/dev/null || getent hosts nonexistent-host-xyz >/dev/null; then
  echo "FAIL: setup: a host name still resolves" >&2
  exit 1
fi

dir=$(mktemp -d /tmp/mchdb.XXXXXX)
trap '"$root/scripts/mariadb" stop "$dir/db" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
# A private temporary directory keeps other servers' temporary files out of this one's way.
mkdir "$dir/tmp"
TMPDIR=$dir/tmp "$root/scripts/mariadb" start "$dir/db"
# shellcheck disable=SC1091
source "$dir/db/env"

# The stored bytes, as hexadecimal, are those of the UTF-8 text in db/sample.sql.
stored=$(mariadb --no-defaults -N --protocol=socket --socket="$MARIADB_SOCKET" -uroot \
  "$MARIADB_DATABASE" -e "SELECT HEX(\`desc\`) FROM mch WHERE open_id = 'op-ohare'")
expected=$(printf '%s' 'Café ☕ "quoted"' | od -An -tx1 | tr -d ' \n' | tr 'a-f' 'A-F')
if [ "$stored" != "$expected" ]; then
  echo "FAIL: the sample text is stored as $stored, not $expected" >&2
  exit 1
fi
