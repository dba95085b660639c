# Sourced by the script tests that start `tarnwick --serve`.
# wait_for_serving PID OUT ERR: waits up to a minute for the program's "Tarnwick is serving" line
# in OUT; fails the test, showing ERR, when the program ends first or never prints it.
wait_for_serving() {
  local pid=$1 out=$2 err=$3
  for _ in $(seq 1 600); do
    grep -q "Tarnwick is serving" "$out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$err"; echo "tarnwick --serve ended early"; exit 1; }
    sleep 0.1
  done
  cat "$err"
  echo "no serving line"
  exit 1
}

# serving_home SIGNAL: makes the run's home folder in $home and leaves $pid empty for the program
# the script starts; when the script exits, that program (if any) gets SIGNAL and is waited for,
# and the folder is removed.
serving_home() {
  home=$(mktemp -d)
  pid=
  serving_signal=$1
  trap 'if [ -n "$pid" ]; then kill -"$serving_signal" "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; rm -rf "$home"' EXIT
}
