#!/usr/bin/env bash
# Camera-sized files (2 GiB of random bytes in 25 MiB files by default) backed up to Dropbox on the
# cloud stand-in over loopback, by our upload driver and by curl, over the same files in one run:
#   ours  bench/cloud_upload: cloud_upload_file four at a time, as the backup stage runs it: the
#         lookup, each byte read once and fed to the Dropbox content hash and XXH3-128 while it is
#         sent, and the stored file's size and content hash checked against the original.
#   curl  one curl per file to the same endpoint, four at a time: the bytes sent, nothing checked.
# The files stay in the page cache (read once before timing). Prints each run's times, the
# medians and the ratio of the medians (ours / curl; below 1 is faster).
#
# Usage: bench/cloud_upload_bench.sh [BUILD_DIR]   (default build/release). SIZE_MB=n sets the total
# (default 2048), FILE_MB=n each file's size (default 25), RUNS=n the runs of each side (default 3),
# WORK=folder where the files go (default a new folder in /var/tmp).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
size_mb=${SIZE_MB:-2048}
file_mb=${FILE_MB:-25}
runs=${RUNS:-3}
cmake --build "$build" --target cloud_upload >/dev/null
command -v curl >/dev/null || { echo "cloud_upload_bench: curl not found" >&2; exit 1; }

work=$(mktemp -d "${WORK:-/var/tmp}/tarnwick-cloud-upload-XXXXXX")
trap 'rm -rf "$work"' EXIT
count=$(((size_mb + file_mb - 1) / file_mb))
for i in $(seq -w 1 "$count"); do head -c "$((file_mb * 1024 * 1024))" /dev/urandom >"$work/IMG_$i.CR3"; done
cat "$work"/* >/dev/null
echo "files: $count of $file_mb MiB in $work"

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
ours_ms=() curl_ms=()
while read -r side ms rate; do
  echo "$side: $ms ms ($rate MiB/s)"
  if [ "$side" = ours ]; then ours_ms+=("$ms"); else curl_ms+=("$ms"); fi
done < <("$build/bench/cloud_upload" "$work" "$runs")
[ "${#ours_ms[@]}" -eq "$runs" ] && [ "${#curl_ms[@]}" -eq "$runs" ] || { echo "cloud_upload_bench: a side failed" >&2; exit 1; }
o=$(median "${ours_ms[@]}") c=$(median "${curl_ms[@]}")
echo "median: ours $o ms, curl $c ms, ratio $(awk -v o="$o" -v c="$c" 'BEGIN { printf "%.2f", o / c }')"
