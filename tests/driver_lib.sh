# shellcheck shell=bash
# A running scaleout-driver (tests/scaleout_driver.cc): its files are driver.in, .out and .err in
# DRIVER_DIR (default STACK_DIR), its input is held open as file descriptor 7. The test defines
# `fail`.

driver_dir() { echo "${DRIVER_DIR:-$STACK_DIR}"; }

# Starts scaleout-driver with ARGS in the background (its output in driver.out and
# .err), its input on fd 7; sets DRIVER_PID. Programs started afterwards must not hold fd 7
# open (7>&-), or the driver never sees the end of its input.
driver_start() {
  mkfifo "$(driver_dir)/driver.in"
  "$E2E_BIN/scaleout-driver" "$@" \
    <"$(driver_dir)/driver.in" >"$(driver_dir)/driver.out" 2>"$(driver_dir)/driver.err" &
  DRIVER_PID=$!
  exec 7>"$(driver_dir)/driver.in"
}
DRIVER_MARKS=0

# Sets `line` to the driver's counts now, a line of name=value fields.
driver_mark() {
  DRIVER_MARKS=$((DRIVER_MARKS + 1))
  echo "m$DRIVER_MARKS" >&7
  for _ in $(seq 100); do
    line=$(grep "^m$DRIVER_MARKS " "$(driver_dir)/driver.out") && return 0
    sleep 0.1
  done
  fail "the driver did not answer"
  line="m$DRIVER_MARKS"
}

# driver_field LINE NAME: the value of NAME=... in LINE, 0 when absent.
driver_field() {
  local value
  value=$(grep -o " $2=[0-9]*" <<<"$1" | head -n 1 | cut -d= -f2)
  echo "${value:-0}"
}

# Ends the driver's input, waits for it to end and fails on what it reported.
driver_end() {
  exec 7>&-
  wait "$DRIVER_PID" || fail "driver exit status $?"
  if [ -s "$(driver_dir)/driver.err" ]; then
    fail "the driver reported: $(head -n 5 "$(driver_dir)/driver.err")"
  fi
}
