# shellcheck shell=bash
# Helpers of the benchmark scripts for reading and judging the result lines of the load
# generators (bench/load_stats.h), and for installing a benchmark peer: sourced by scripts/bench
# and the scripts/bench-* scripts.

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
