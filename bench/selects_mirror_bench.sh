#!/usr/bin/env bash
# The selects of one sorted job (500 photos of about 4 MB each by default, random bytes) mirrored
# from the working drive's Selects folder onto a selects drive on the same disk, two ways, over
# the same files in one run. What each side guarantees when it ends without an error:
#   ours     bench/selects_mirror_job, one pass of the selects mirror: each select written under a
#            temporary name, flushed, its digest compared with the one recorded when the card was
#            copied, its cached pages dropped and read back from the disk (O_DIRECT), then given its
#            final name without replacing anything; every copy recorded verified in the job's
#            database. A cut-short or mismatching copy never has a final name.
#   by hand  cp of the Selects folder, sync, the copies' cached pages dropped (bench/drop_pages),
#            then `xxhsum -c` against sums made beforehand (as ours has its digests recorded
#            beforehand, the sums are made outside the timed part). Not guaranteed: a file already
#            there is overwritten, and a copy cut short carries its final name until the check.
# Every run of each side starts with the working copy in the page cache and the selects drive
# empty and flushed; the sides take turns in an order that rotates from run to run.
#
# Usage: bench/selects_mirror_bench.sh [BUILD_DIR]   (default build/release). COUNT=n sets the
# number of selects (default 500), SIZE_KB=n their size (default 4096), RUNS=n the runs of each
# side (default 3), WORK=folder where the drives go (default a new folder in /var/tmp; a disk, not
# tmpfs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
count=${COUNT:-500}
size_kb=${SIZE_KB:-4096}
runs=${RUNS:-3}
cmake --build "$build" --target selects_mirror_job drop_pages >/dev/null
mirror_job=$build/bench/selects_mirror_job
drop_pages=$build/bench/drop_pages
for tool in xxhsum cp; do
  command -v "$tool" >/dev/null || { echo "selects_mirror_bench: $tool not found (xxhsum: Debian package xxhash)" >&2; exit 1; }
done

work=$(mktemp -d "${WORK:-/var/tmp}/tarnwick-mirror-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
case $(stat -f -c %T "$work") in
  tmpfs | ramfs) echo "selects_mirror_bench: $work is in memory; set WORK to a disk folder" >&2; exit 1 ;;
esac

selects=$work/work/Bench/Selects
mkdir -p "$selects/DCIM"
for ((i = 1; i <= count; i++)); do
  head -c "$((size_kb * 1024))" /dev/urandom >"$(printf '%s/DCIM/IMG_%04d.JPG' "$selects" "$i")"
done
(cd "$selects" && find . -type f -exec xxhsum -H2 {} + >"$work/sums" 2>/dev/null)
bytes=$(du -sb "$selects" | cut -f1)
echo "selects: $count files, $((bytes / 1024 / 1024)) MiB, in $work ($(stat -f -c %T "$work"))"

fresh() {
  rm -rf "$work/sel" "$work/data"
  mkdir -p "$work/sel"
  sync
  cat "$selects"/DCIM/* >/dev/null
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
timed() {
  local -n into=$1
  shift
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  into+=($(((end - start) / 1000000)))
}
# The pass's own time as the program reports it: storing the job and recording the digests before
# it stand for what the job's copy did earlier, as the by-hand sums are made beforehand.
ours() {
  "$mirror_job" "$work/work" "$work/sel" "$work/data" >"$work/ours.out"
  ours_ms+=("$(sed -n 's/.* \([0-9][0-9]*\) ms,.*/\1/p' "$work/ours.out")")
}
by_hand() {
  mkdir -p "$work/sel/Bench"
  cp -r "$selects" "$work/sel/Bench/"
  sync
  "$drop_pages" "$work/sel"
  (cd "$work/sel/Bench/Selects" && xxhsum -c --quiet --strict "$work/sums" 2>"$work/check.err") ||
    { echo "selects_mirror_bench: the by-hand check failed: $(cat "$work/check.err")" >&2; exit 1; }
}

ours_ms=() hand_ms=()
for ((run = 0; run < runs; run++)); do
  for side in $( ((run % 2 == 0)) && echo "ours by_hand" || echo "by_hand ours"); do
    fresh
    case $side in
      ours) ours ;;
      by_hand) timed hand_ms by_hand ;;
    esac
  done
done
cat "$work/ours.out"
o=$(median "${ours_ms[@]}")
h=$(median "${hand_ms[@]}")
echo "ours ms:    ${ours_ms[*]}  (median $o)"
echo "by hand ms: ${hand_ms[*]}  (median $h)"
awk -v o="$o" -v h="$h" 'BEGIN { printf "ours / by hand (cp, sync, drop, xxhsum -c): %.2fx\n", o / h }'
