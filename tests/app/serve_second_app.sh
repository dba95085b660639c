#!/usr/bin/env bash
# One Tarnwick per data folder: a second `tarnwick --serve` on the folder of one that runs ends at
# once with one sentence on standard error that says where the first serves (its address, not its
# token) and a non-zero status, adds nothing to the folder, and the first goes on answering. A
# first that was killed leaves nothing behind that stops the next.
# Usage: serve_second_app.sh <tarnwick executable>
set -euo pipefail
. "$(dirname "$0")/serving.sh"
exe=$1
serving_home KILL
data=$home/data/com.plumeris.ingest
run() {  # run OUT ERR ARGS...: the program on $home's folders
  local out=$1 err=$2
  shift 2
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    ASAN_OPTIONS=detect_leaks=0 exec "$exe" "$@" >"$out" 2>"$err"
}
start() {
  start_serving "$home/out" "$home/err" run "$home/out" "$home/err" --serve --test-hooks
  serving_address "$home/out"
}

start
before=$(ls -A "$data" "$home/cache"/* | sort)
status=0
timeout 60 bash -c "$(declare -f run); home='$home' exe='$exe'; run '$home/out2' '$home/err2' --serve --test-hooks" || status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || { cat "$home/err2"; echo "the second start did not end with a failure ($status)"; exit 1; }
expect "what the second start says" "$(cat "$home/err2")" \
  "Tarnwick: already running for this account and serving $base/; open the address it printed."
! grep -q "Tarnwick is serving" "$home/out2" || { echo "the second start served"; exit 1; }
# A start of the window has no window to bring forward: it is told where the first serves too.
status=0
timeout 60 bash -c "$(declare -f run); home='$home' exe='$exe'; run '$home/out3' '$home/err3'" || status=$?
expect "the window start's status" "$status" 1
expect "what the window start says" "$(cat "$home/err3")" \
  "Tarnwick: already running for this account and serving $base/; open the address it printed."
after=$(ls -A "$data" "$home/cache"/* | sort)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); echo "the second start changed the data folder"; exit 1; }
expect "the first, after the second's start" "$(call app_info '{}' | sed -n 1p)" "200"

# Killed outright, the first holds nothing any more.
kill -KILL "$pid"
wait "$pid" || true
pid=
start
expect "the start after a killed one" "$(call app_info '{}' | sed -n 1p)" "200"
echo "a second Tarnwick on one data folder refused to start and touched nothing"
