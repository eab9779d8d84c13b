# shellcheck shell=bash
# Reading the counts of a running scaleout-driver (tests/scaleout_driver.cc), whose standard
# input the test holds open as file descriptor 7 and whose output goes to DRIVER_OUT. The test
# defines `fail`.

DRIVER_MARKS=0
# mark: sets `line` to the driver's counts now, a line of name=value fields.
mark() {
  DRIVER_MARKS=$((DRIVER_MARKS + 1))
  echo "m$DRIVER_MARKS" >&7
  for _ in $(seq 100); do
    line=$(grep "^m$DRIVER_MARKS " "$DRIVER_OUT") && return 0
    sleep 0.1
  done
  fail "the driver did not answer"
  line="m$DRIVER_MARKS"
}

field() {  # line, name: the value of name=..., 0 when absent
  local value
  value=$(grep -o " $2=[0-9]*" <<<"$1" | head -n 1 | cut -d= -f2)
  echo "${value:-0}"
}
