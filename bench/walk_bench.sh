#!/usr/bin/env bash
# Two measures of reading a source ahead of a job.
#
# 1. The listing: walk_source over 50,000 small files in 500 folders, timed against
#    `find SRC -type f -printf '%P %s %T@\n'` on the same tree with a warm cache. Prints the
#    median of RUNS runs of each and the ratio (ours / find).
# 2. A rescan: the "dates" stage over 2,000 JPEGs with EXIF, run twice, each time in a new
#    process with the same source-facts.db. Prints the bytes each run passed to read calls
#    (rchar) and fetched from storage (read_bytes) while the stage ran, and, with strace, how
#    many of the photos each run opened. The second run takes every fact from the database.
#
#   bench/walk_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`);
# the script builds walk_source there. FILES=n and PHOTOS=n change the sizes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-9}
files=${FILES:-50000}
photos=${PHOTOS:-2000}
folders=500

command -v exiftool >/dev/null || { echo "walk_bench: exiftool is not installed" >&2; exit 1; }
cmake --build "$build" --target walk_source >/dev/null
walker=$build/bench/walk_source

work=$(mktemp -d /tmp/walk-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---- 1. the listing -----------------------------------------------------------------------
tree=$work/tree
per=$((files / folders))
for ((d = 0; d < folders; d++)); do
  dir=$(printf '%s/DCIM/%03dCANON' "$tree" "$d")
  mkdir -p "$dir"
  (cd "$dir" && for ((f = 0; f < per; f++)); do printf '%*s' $((f % 7 + 1)) '' >"IMG_$f.JPG"; done)
done
echo "tree: $(find "$tree" -type f | wc -l) files in $(find "$tree" -mindepth 2 -type d | wc -l) folders"

milliseconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# Both listings must agree line for line before their times mean anything.
diff <("$walker" "$tree" | sort) <(find "$tree" -type f -printf '%P %s %T@\n' | sort) >/dev/null ||
  { echo "walk_bench: walk_source and find disagree" >&2; exit 1; }

"$walker" "$tree" >/dev/null  # warm the cache for both
find "$tree" -type f -printf '%P %s %T@\n' >/dev/null
ours=() theirs=()
for ((r = 0; r < runs; r++)); do
  ours+=("$(milliseconds "$walker" "$tree")")
  theirs+=("$(milliseconds find "$tree" -type f -printf '%P %s %T@\n')")
done
ours_ms=$(median "${ours[@]}")
theirs_ms=$(median "${theirs[@]}")
echo "walk_source ms: ${ours[*]}  (median $ours_ms)"
echo "find ms:        ${theirs[*]}  (median $theirs_ms)"
awk -v a="$ours_ms" -v b="$theirs_ms" 'BEGIN { if (b < 1) b = 1; printf "ratio: %.2f (walk_source / find; at most 1.30 wanted)\n", a / b }'

# ---- 2. a rescan reads no file --------------------------------------------------------------
card=$work/card
mkdir -p "$card/DCIM/100CANON"
# A photo of about 250 KB with a camera's EXIF, copied under many names.
vips gaussnoise "$work/noise.v" 640 480 --mean 128 --sigma 40
vips copy "$work/noise.v" "$work/photo.jpg[Q=95]"
exiftool -q -overwrite_original -DateTimeOriginal="2024:06:01 14:03:22" -Make=Canon -Model="Canon EOS R5" \
  "$work/photo.jpg"
for ((i = 1; i <= photos; i++)); do cp "$work/photo.jpg" "$(printf '%s/DCIM/100CANON/IMG_%04d.JPG' "$card" "$i")"; done
size=$(stat -c %s "$work/photo.jpg")
echo "card: $photos photos of $size bytes ($((photos * size)) bytes)"

db=$work/cache/source-facts.db
echo "first run:  $("$walker" --dates "$db" "$card")"
echo "second run: $("$walker" --dates "$db" "$card")"
echo "source-facts.db with its log: $(cat "$db" "$db-wal" 2>/dev/null | wc -c) bytes"
if command -v strace >/dev/null; then
  # One more run like the second, traced: which photos it opens at all.
  strace -f -e trace=openat -o "$work/trace" "$walker" --dates "$db" "$card" >/dev/null
  echo "a run like the second, traced: $(grep -c 'IMG_[0-9]*\.JPG' "$work/trace" || true) photos opened"
fi
