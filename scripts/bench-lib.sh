# shellcheck shell=bash
# Helpers of the benchmark scripts, sourced by scripts/bench and the scripts/bench-* scripts:
# reading and judging the result lines of the load generators (bench/load_stats.h), installing a
# benchmark peer, building the benchmark programs, the split of the CPUs between servers and load,
# waiting for a server's address, and running a script in a network namespace of its own.

# field TEXT KEY: the value of KEY=... in the result lines.
field() { sed -n "s/.*\<$2=\([^ ]*\).*/\1/p" <<<"$1"; }

# ratio A B: A/B with two decimals, or "-" when B is not positive.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

# meets RATIO TARGET: "yes" when RATIO is a number of at least TARGET, else "no".
meets() { awk -v r="$1" -v t="$2" 'BEGIN { print (r != "-" && r >= t) ? "yes" : "no" }'; }

# better A B: the result with the higher rate (B when A is empty).
better() {
  if [ -z "$1" ] || awk -v a="$(field "$1" qps)" -v b="$(field "$2" qps)" 'BEGIN { exit !(b > a) }'
  then echo "$2"; else echo "$1"; fi
}

# report_errors NAME...: a line for each named result variable whose errors count is not 0.
report_errors() {
  local name errors
  for name in "$@"; do
    errors=$(field "${!name}" errors)
    if [ -n "$errors" ] && [ "$errors" != 0 ]; then echo "   ($name: $errors errors)"; fi
  done
}

# commas NUMBER: NUMBER rounded to an integer, with thousands separators.
commas() {
  awk -v n="$1" 'BEGIN { s = sprintf("%.0f", n); out = ""
    while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
    print s out }'
}

# peer NAME DISABLED PACKAGE...: ON when the peer is wanted and its packages are there (installed
# here when missing), else OFF with a line saying why.
peer() {
  local name=$1 disabled=$2 missing=()
  shift 2
  if [ "$disabled" = 1 ]; then echo OFF; return; fi
  for package in "$@"; do dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]} for the $name peer" >&2
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null; then
      echo "   cannot install them: no $name peer" >&2
      echo OFF
      return
    fi
  fi
  echo ON
}

# bench_build SOURCE BUILD [-DNAME=VALUE]... TARGET...: configures BUILD as a Release build of the
# tree SOURCE, with the cache settings given, and builds the TARGETs in it, quietly.
bench_build() {
  local source=$1 build=$2 settings=()
  shift 2
  while [ $# -gt 0 ] && [ "${1#-D}" != "$1" ]; do settings+=("$1"); shift; done
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${settings[@]}" >/dev/null
  cmake --build "$build" -j4 --target "$@" >/dev/null
}

# bench_cpus: sets server_cpus and load_cpus, taskset lists of the CPUs the servers and the load
# run on: BENCH_SERVER_CPUS and BENCH_LOAD_CPUS, by default the first half of this machine's CPUs
# and the rest (both the only CPU on a machine of one).
# shellcheck disable=SC2034  # the caller's variables
bench_cpus() {
  local cpus half
  cpus=$(nproc)
  half=$((cpus / 2))
  if [ "$half" -gt 0 ]; then
    server_cpus=${BENCH_SERVER_CPUS:-0-$((half - 1))}
    load_cpus=${BENCH_LOAD_CPUS:-$half-$((cpus - 1))}
  else
    server_cpus=${BENCH_SERVER_CPUS:-0}
    load_cpus=${BENCH_LOAD_CPUS:-0}
  fi
}

# bench_listening FILE PID [PREFIX]: waits up to 10 s, while process PID runs, for a line of FILE
# that begins with PREFIX (default "listening on ", as the servers announce their address; empty:
# any line) and prints the rest of the first such line; fails when none comes.
bench_listening() {
  local file=$1 pid=$2 prefix=${3-listening on } found
  for _ in $(seq 1000); do
    found=$(awk -v p="$prefix" 'p == "" || index($0, p) == 1 {
      print substr($0, length(p) + 1); exit }' "$file" 2>/dev/null || true)
    [ -z "$found" ] || { echo "$found"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# bench_in_netns: true inside the network namespace of bench_netns.
bench_in_netns() { [ -n "${BENCH_IN_NETNS:-}" ]; }

# bench_netns ARG...: runs this script again with ARGs inside a network namespace of its own
# (needs root), where nothing but what the script sets up is reachable; returns at once when it
# already runs there.
bench_netns() {
  bench_in_netns && return 0
  BENCH_IN_NETNS=1 exec unshare -n -- bash "$0" "$@"
}
