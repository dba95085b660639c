#!/usr/bin/env bash
# A card of camera-sized files (about 25 MB each, plus a few small ones, random bytes) copied to
# two local destinations three ways, each over the same files in one run:
#   ours     bench/copy_job: the local copy stage, both destinations at once as a pass runs them;
#            each file written under a temporary name, flushed, read back from the disk with its
#            cached pages dropped, then named without replacing anything.
#   by hand  the same guarantees as a careful person gets them: cp to both, sync, drop the
#            copies' cached pages (dd iflag=nocache), xxhsum -H2 of both copies.
#   plain    cp to both, sync: no check at all.
# Every run starts with the card in the page cache and the destinations empty and flushed.
# Prints the median of RUNS runs of each, the ratios, and ours' peak memory.
#
# Usage: bench/copy_bench.sh [path to copy_job]   (default build/release/bench/copy_job)
# SIZE_MB=n sets the card's size (default 2048), RUNS=n the runs of each way (default 3),
# WORK=folder where the card and the destinations go (default a new folder in /var/tmp); it must
# be on a disk, not tmpfs, or the read-back would measure memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
copy_job=${1:-$root/build/release/bench/copy_job}
size_mb=${SIZE_MB:-2048}
runs=${RUNS:-3}
for tool in "$copy_job" xxhsum dd /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "copy_bench: $tool not found (xxhsum: Debian package xxhash)" >&2; exit 1; }
done

work=$(mktemp -d "${WORK:-/var/tmp}/tarnwick-copy-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
case $(stat -f -c %T "$work") in
  tmpfs | ramfs) echo "copy_bench: $work is in memory ($(stat -f -c %T "$work")); set WORK to a disk folder" >&2; exit 1 ;;
esac

# The card: 25 MB RAW-sized files up to the size asked for, and four small files beside them.
mkdir -p "$work/card/DCIM/100CANON"
big=$((25 * 1000 * 1000))
total=$((size_mb * 1024 * 1024))
count=$(((total + big - 1) / big))
for ((i = 1; i <= count; i++)); do
  head -c "$big" /dev/urandom >"$(printf '%s/card/DCIM/100CANON/IMG_%04d.CR3' "$work" "$i")"
done
for n in 2000 40000 300000 1500000; do head -c "$n" /dev/urandom >"$work/card/DCIM/100CANON/SMALL_$n.JPG"; done
bytes=$(du -sb "$work/card" | cut -f1)
echo "card: $((count + 4)) files, $((bytes / 1024 / 1024)) MiB, in $work ($(stat -f -c %T "$work"))"

fresh() {
  rm -rf "$work/d1" "$work/d2" "$work/data"
  mkdir -p "$work/d1" "$work/d2"
  sync
  cat "$work"/card/DCIM/100CANON/* >/dev/null
}
milliseconds() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

ours() { /usr/bin/time -f '%M' -o "$work/rss" "$copy_job" "$work/card" "$work/d1" "$work/d2" "$work/data" >"$work/ours.out"; }
by_hand() {
  cp -r "$work/card/." "$work/d1/"
  cp -r "$work/card/." "$work/d2/"
  sync
  find "$work/d1" "$work/d2" -type f -exec dd if={} iflag=nocache count=0 status=none \;
  # xxhsum draws its progress on the error stream; kept apart from this script's output.
  find "$work/d1" "$work/d2" -type f -exec xxhsum -H2 {} + >"$work/sums" 2>"$work/sums.err"
}
plain() {
  cp -r "$work/card/." "$work/d1/"
  cp -r "$work/card/." "$work/d2/"
  sync
}

ours_ms=() hand_ms=() plain_ms=() rss=()
for ((run = 1; run <= runs; run++)); do
  fresh
  ours_ms+=("$(milliseconds ours)")
  rss+=("$(cat "$work/rss")")
  fresh
  hand_ms+=("$(milliseconds by_hand)")
  fresh
  plain_ms+=("$(milliseconds plain)")
done

cat "$work/ours.out"
o=$(median "${ours_ms[@]}")
h=$(median "${hand_ms[@]}")
p=$(median "${plain_ms[@]}")
echo "ours ms:    ${ours_ms[*]}  (median $o)"
echo "by hand ms: ${hand_ms[*]}  (median $h)"
echo "plain ms:   ${plain_ms[*]}  (median $p)"
awk -v o="$o" -v h="$h" -v p="$p" 'BEGIN {
  printf "ours / by hand (cp, sync, drop, xxhsum): %.2fx\n", o / h
  printf "ours / plain (cp, sync):                 %.2fx\n", o / p
}'
echo "ours peak memory: $(median "${rss[@]}") KiB (largest $(printf '%s\n' "${rss[@]}" | sort -n | tail -1) KiB)"
