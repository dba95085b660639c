#!/usr/bin/env bash
# A card of camera-sized files (about 25 MB each, plus a few small ones, random bytes) copied to
# two destination folders on the same disk three ways, over the same files in one run. What each
# side guarantees when it ends without an error:
#   ours     bench/copy_job, the local copy stage, both destinations at once as a pass runs them.
#            Each file on each destination was written under a temporary name, flushed (fsync),
#            its cached pages dropped and read back from the disk (O_DIRECT), its digest
#            (XXH3-128) compared with the digest of the bytes read from the card, then given its
#            final name without replacing anything, and the folder flushed; each destination
#            reads the card for itself from the disk (O_DIRECT), never from the page cache, so a
#            card that reads differently for the second destination than for the first is
#            caught; every copy is recorded verified in the job's database. A cut-short copy never
#            has a final name.
#   by hand  what a careful person gets with the usual tools: the card hashed (`xxhsum -H2`),
#            cp to both destinations at the same time, sync, the copies' cached pages dropped
#            (bench/drop_pages, posix_fadvise DONTNEED, one process for all files: the cheapest
#            drop there is), then both copies checked against the card's sums at the same time
#            (`xxhsum -c`), so every byte of both copies was read back from the disk and compared.
#            Not guaranteed: a file already at a destination is overwritten, and a copy cut short
#            carries its final name until the check is run.
#   plain    cp to both destinations at the same time, then sync: the bytes were handed to the
#            disk, never read back; a bad copy goes unnoticed.
# Every run of each side starts with the destinations empty and flushed and, as a card just put
# in its reader is, nothing of the card in the page cache; that clean-up is outside the timed part.
# The by-hand side then reads the card from the disk once (its hash) and copies it from the pages
# that read left; ours reads it from the disk once per destination. CARD_CACHED=1 starts every side
# with the card in the page cache instead, which only ours does not use. The sides take turns within
# each run, in an order that rotates from run to run, so a slow spell of a shared machine does not
# fall on one side only; every side runs on the same processors (CORES, a taskset list, default
# 0,1). Prints the machine, each side's times, their median and spread, the ratios of the medians
# with the least and the most of the runs' own ratios, and ours' peak memory.
#
# CARD_READER_MBPS=n serves the card through a card reader of that pace (tests/mounts/fault_fs.py
# over FUSE, keeping the pages of what was read as the kernel keeps a FAT card's; needs FUSE, which
# root or a member of the fuse group has, and python3-fusepy): a card that reads slower than the
# disk writes, as most do, where the reads of the card set the pace of both sides.
#
# Usage: bench/copy_bench.sh [BUILD_DIR]   (default build/release; copy_job and drop_pages are built
# there). SIZE_MB=n sets the card's size (default 2048), RUNS=n the runs of each side (default 5),
# WORK=folder where the card and the destinations go (default a new folder in /var/tmp); it must
# be on a disk, not tmpfs, or the read-backs would measure memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
size_mb=${SIZE_MB:-2048}
runs=${RUNS:-5}
cores=${CORES:-0,1}
card_cached=${CARD_CACHED:-0}
reader_mbps=${CARD_READER_MBPS:-}
# Every side, and all the script does between them, on the same processors.
if [ "${COPY_BENCH_PINNED:-}" != "$cores" ]; then
  command -v taskset >/dev/null || { echo "copy_bench: taskset not found (Debian package util-linux)" >&2; exit 1; }
  COPY_BENCH_UNPINNED=$(taskset -pc $$ | sed 's/.*: //') COPY_BENCH_PINNED=$cores exec taskset -c "$cores" "$0" "$@"
fi
cmake --build "$build" --target copy_job drop_pages >/dev/null
copy_job=$build/bench/copy_job
drop_pages=$build/bench/drop_pages
for tool in xxhsum cp taskset lscpu /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "copy_bench: $tool not found (xxhsum: Debian package xxhash)" >&2; exit 1; }
done

work=$(mktemp -d "${WORK:-/var/tmp}/tarnwick-copy-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "$reader_mbps" ]; then
  # The card's files are written to the reader's backing folder; the card is its mount.
  mkdir -p "$work/card" "$work/reader"
  trap 'fusermount -u "$work/card" 2>/dev/null || umount "$work/card" 2>/dev/null; rm -rf "$work"' EXIT
  card_files=$work/reader
else
  card_files=$work/card
fi
case $(stat -f -c %T "$work") in
  tmpfs | ramfs) echo "copy_bench: $work is in memory ($(stat -f -c %T "$work")); set WORK to a disk folder" >&2; exit 1 ;;
esac

# The card: 25 MB RAW-sized files up to the size asked for, and four small files beside them.
mkdir -p "$card_files/DCIM/100CANON"
big=$((25 * 1000 * 1000))
total=$((size_mb * 1024 * 1024))
count=$(((total + big - 1) / big))
for ((i = 1; i <= count; i++)); do
  head -c "$big" /dev/urandom >"$(printf '%s/DCIM/100CANON/IMG_%04d.CR3' "$card_files" "$i")"
done
for n in 2000 40000 300000 1500000; do head -c "$n" /dev/urandom >"$card_files/DCIM/100CANON/SMALL_$n.JPG"; done
bytes=$(du -sb "$card_files" | cut -f1)
if [ -n "$reader_mbps" ]; then
  echo "{\"read_bytes_per_sec\": $((reader_mbps * 1000000))}" >"$work/reader.json"
  # The reader stands for hardware: it runs on the processors the script was given, not only on
  # the sides' own.
  taskset -c "$COPY_BENCH_UNPINNED" /usr/bin/python3 "$root/tests/mounts/fault_fs.py" "$card_files" "$work/card" --kernel-cache \
    --control "$work/reader.json" 2>"$work/reader.log" &
  for ((i = 0; i < 100; i++)); do mountpoint -q "$work/card" && break; sleep 0.1; done
  mountpoint -q "$work/card" || { echo "copy_bench: the card reader did not start: $(cat "$work/reader.log")" >&2; exit 1; }
fi
echo "card: $((count + 4)) files, $((bytes / 1024 / 1024)) MiB, in $work ($(stat -f -c %T "$work"))"

# The machine: its processor and caches, the processors used, and the disk under the work folder.
lscpu_field() { lscpu | sed -n "s/^$1: *//p" | head -1; }
device=$(df --output=source "$work" | tail -1)
disk=$(lsblk -no PKNAME "$device" 2>/dev/null | head -1)
[ -n "$disk" ] || disk=$(basename "$device")
queue=/sys/block/$disk/queue
echo "machine: $(lscpu_field 'Model name'), $(nproc --all) processors, L2 $(lscpu_field 'L2 cache'), L3 $(lscpu_field 'L3 cache')," \
  "$(lscpu_field 'Hypervisor vendor' || true) $(lscpu_field 'Virtualization type' || true); sides pinned to processors $cores;" \
  "kernel $(uname -r)"
echo "disk: $device ($(findmnt -no FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")), $( [ "$(cat "$queue/rotational" 2>/dev/null)" = 0 ] && echo solid-state || echo 'rotational or virtual'):" \
  "$(cat "$queue/max_sectors_kb" 2>/dev/null) KiB a request at most, $(cat "$queue/max_segments" 2>/dev/null) pieces a request," \
  "read-ahead $(cat "$queue/read_ahead_kb" 2>/dev/null) KiB; card $( ((card_cached)) && echo 'in the page cache' || echo 'not cached') at each side's start" \
  "$([ -z "$reader_mbps" ] || echo "behind a card reader of $reader_mbps MB/s")"

# Not timed: the previous run's copies removed and flushed, the card's pages dropped (or, with
# CARD_CACHED=1, the card read into the page cache).
fresh() {
  rm -rf "$work/d1" "$work/d2" "$work/data" "$work/sums"
  mkdir -p "$work/d1" "$work/d2"
  sync
  if ((card_cached)); then
    cat "$work"/card/DCIM/100CANON/* >/dev/null
  else
    "$drop_pages" "$work/card"
    [ -z "$reader_mbps" ] || "$drop_pages" "$card_files"
  fi
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
spread() { printf '%s\n' "$@" | sort -n | sed -n '1p;$p' | paste -sd- -; }

# Runs a side and adds its wall time in milliseconds to the array named first. A side that fails
# (a check that finds a difference) stops the script.
timed() {
  local -n into=$1
  shift
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  into+=($(((end - start) / 1000000)))
}

# cp to both destinations at once; fails when either fails.
cp_both() {
  cp -r "$work/card/." "$work/d1/" &
  local first=$!
  cp -r "$work/card/." "$work/d2/" &
  local second=$!
  wait "$first"
  wait "$second"
}

ours() {
  /usr/bin/time -f '%M' -o "$work/rss" "$copy_job" "$work/card" "$work/d1" "$work/d2" "$work/data" >"$work/ours.out"
  rss+=("$(cat "$work/rss")")
}
by_hand() {
  # xxhsum draws its progress on the error stream; kept apart from this script's output.
  (cd "$work/card" && find . -type f -exec xxhsum -H2 {} + >"$work/sums" 2>"$work/sums.err")
  cp_both
  sync
  "$drop_pages" "$work/d1" "$work/d2"
  (cd "$work/d1" && xxhsum -c --quiet --strict "$work/sums" 2>"$work/check1.err") &
  local first=$!
  (cd "$work/d2" && xxhsum -c --quiet --strict "$work/sums" 2>"$work/check2.err") &
  local second=$!
  wait "$first" || { echo "copy_bench: the by-hand check failed at d1: $(cat "$work/check1.err")" >&2; exit 1; }
  wait "$second" || { echo "copy_bench: the by-hand check failed at d2: $(cat "$work/check2.err")" >&2; exit 1; }
}
plain() {
  cp_both
  sync
}

ours_ms=() hand_ms=() plain_ms=() rss=()
sides=(ours by_hand plain)
for ((run = 0; run < runs; run++)); do
  for ((k = 0; k < 3; k++)); do
    side=${sides[$(((run + k) % 3))]}
    fresh
    case $side in
      ours) timed ours_ms ours ;;
      by_hand) timed hand_ms by_hand ;;
      plain) timed plain_ms plain ;;
    esac
  done
done

# What the last run of ours printed: the file and byte counts it verified.
cat "$work/ours.out"
o=$(median "${ours_ms[@]}")
h=$(median "${hand_ms[@]}")
p=$(median "${plain_ms[@]}")
echo "ours ms:    ${ours_ms[*]}  (median $o, spread $(spread "${ours_ms[@]}"))"
echo "by hand ms: ${hand_ms[*]}  (median $h, spread $(spread "${hand_ms[@]}"))"
echo "plain ms:   ${plain_ms[*]}  (median $p, spread $(spread "${plain_ms[@]}"))"
# The least and the most of the runs' own ratios, ours over by hand.
within=$(for ((r = 0; r < runs; r++)); do echo "${ours_ms[$r]} ${hand_ms[$r]}"; done |
  awk '{ v = $1 / $2; if (NR == 1 || v < lo) lo = v; if (NR == 1 || v > hi) hi = v } END { printf "%.2f-%.2f", lo, hi }')
awk -v o="$o" -v h="$h" -v p="$p" -v within="$within" 'BEGIN {
  printf "ours / by hand (xxhsum -H2, cp to both at once, sync, drop, xxhsum -c both): %.2fx [%s within a run]\n", o / h, within
  printf "ours / plain (cp to both at once, sync):                                    %.2fx\n", o / p
}'
echo "ours peak memory: $(median "${rss[@]}") KiB (largest $(printf '%s\n' "${rss[@]}" | sort -n | tail -1) KiB)"
