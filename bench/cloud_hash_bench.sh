#!/usr/bin/env bash
# One file of random bytes hashed for a cloud upload, against the tool a user would run for the
# same provider's checksum, over the same file in one run:
#   ours   bench/cloud_hash_bench: the file read in 32 MiB chunks, each chunk fed to the
#          provider's checksum and to the XXH3-128 source digest in one pass (Dropbox content
#          hash, Box SHA-1, Google Drive MD5).
#   tool   sha256sum (the hash under Dropbox's content hash), sha1sum, md5sum: one digest only.
# The file stays in the page cache (it is read once before timing), so the times are hashing, not
# the disk. The sides take turns within each run, in an order that rotates from run to run. The
# SHA-1 and MD5 of both sides must agree, or the script stops. Prints each pair's times, medians
# and the ratio of the medians.
#
# Usage: bench/cloud_hash_bench.sh [BUILD_DIR]   (default build/release; cloud_hash_bench is built
# there). SIZE_MB=n sets the file's size (default 2048), RUNS=n the runs of each side (default 3),
# WORK=folder where the file goes (default a new folder in /var/tmp).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
size_mb=${SIZE_MB:-2048}
runs=${RUNS:-3}
cmake --build "$build" --target cloud_hash_bench >/dev/null
ours_bin=$build/bench/cloud_hash_bench
for tool in sha1sum md5sum sha256sum; do
  command -v "$tool" >/dev/null || { echo "cloud_hash_bench: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d "${WORK:-/var/tmp}/tarnwick-cloud-hash-XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/wedding.mov
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null
echo "file: $size_mb MiB in $work ($(stat -f -c %T "$work"))"

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

for pair in dropbox:sha256sum box:sha1sum gdrive:md5sum; do
  provider=${pair%%:*} tool=${pair##*:}
  ours_ms=() tool_ms=()
  for ((run = 0; run < runs; run++)); do
    for ((k = 0; k < 2; k++)); do
      start=$(now_ms)
      if (((run + k) % 2 == 0)); then
        ours_out=$("$ours_bin" "$provider" "$file")
        ours_ms+=($(($(now_ms) - start)))
      else
        tool_out=$("$tool" "$file")
        tool_ms+=($(($(now_ms) - start)))
      fi
    done
  done
  if [[ $provider != dropbox && ${ours_out%% *} != "${tool_out%% *}" ]]; then
    echo "cloud_hash_bench: $provider checksum ${ours_out%% *} differs from $tool's ${tool_out%% *}" >&2
    exit 1
  fi
  o=$(median "${ours_ms[@]}") t=$(median "${tool_ms[@]}")
  echo "$provider (checksum + XXH3-128) ms: ${ours_ms[*]} (median $o)"
  echo "$tool ms: ${tool_ms[*]} (median $t)"
  awk -v o="$o" -v t="$t" -v s="$size_mb" -v p="$provider" -v tool="$tool" 'BEGIN {
    printf "%s / %s: %.2fx  (ours %.0f MiB/s, %s %.0f MiB/s)\n", p, tool, o / t, s * 1000 / o, tool, s * 1000 / t
  }'
done
