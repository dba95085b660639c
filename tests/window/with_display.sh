#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb picks a free display itself (-displayfd) and says
# which once it is ready, so window tests that ctest runs side by side never take one display
# number twice, as xvfb-run -a does when two start at once (the second window then finds "no
# display"). Usage: with_display.sh [-s "Xvfb arguments"] command [arguments...]
set -euo pipefail
server_args="-screen 0 1280x1024x24"
if [ "${1:-}" = -s ]; then
  server_args=$2
  shift 2
fi
dir=$(mktemp -d)
xvfb=
trap '[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
# shellcheck disable=SC2086 # the server's arguments are words, as xvfb-run -s takes them
Xvfb -displayfd 3 -nolisten tcp $server_args 3>"$dir/display" 2>"$dir/server-err" &
xvfb=$!
for _ in $(seq 1 300); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$dir/server-err" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$dir/display" ] || { echo "Xvfb gave no display within 15 s" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$dir/display")
status=0
"$@" || status=$?
exit "$status"
