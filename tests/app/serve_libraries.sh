#!/usr/bin/env bash
# `tarnwick --serve` serves without the window's toolkit and the face engine: once its address is
# printed, none of GTK, WebKitGTK or OpenCV is mapped into it, nor the program's own libraries
# that bring them.
# Usage: serve_libraries.sh <tarnwick executable>
set -euo pipefail
. "$(dirname "$0")/serving.sh"
exe=$1
serving_home KILL

start_serving "$home/out" "$home/err" env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  XDG_CONFIG_HOME="$home/config" ASAN_OPTIONS=detect_leaks=0 "$exe" --serve
mapped=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u)
[ -n "$mapped" ] || { echo "no shared library read from /proc/$pid/maps"; exit 1; }
unwanted=$(grep -E '/lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|opencv_|tarnwick-window|tarnwick-face)[^/]*$' <<<"$mapped" || true)
if [ -n "$unwanted" ]; then
  echo "tarnwick --serve maps libraries it has no use for:"
  echo "$unwanted"
  exit 1
fi
echo "tarnwick --serve serves with $(wc -l <<<"$mapped") shared libraries, none of the window's or the face engine's"
