#!/usr/bin/env bash
# `tarnwick --serve` ends in order, with status 0, on SIGTERM and on SIGINT, even when a thread
# that blocks neither was started before main (the library given as the second argument, loaded
# with LD_PRELOAD).
# Usage: serve_stop.sh <tarnwick executable> <early-thread library>
set -euo pipefail
. "$(dirname "$0")/serving.sh"
exe=$1
early=$2
serving_home KILL

for signal in TERM INT; do
  # The preloaded library comes before the sanitizer's runtime in the load order, which the
  # runtime would otherwise refuse.
  start_serving "$home/out" "$home/err" env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_CONFIG_HOME="$home/config" LD_PRELOAD="$early" ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
    "$exe" --serve
  kill "-$signal" "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  if [ "$status" -ne 0 ]; then
    cat "$home/err"
    echo "SIG$signal ended tarnwick --serve with status $status instead of 0"
    exit 1
  fi
done
echo "tarnwick --serve ended in order on SIGTERM and SIGINT"
