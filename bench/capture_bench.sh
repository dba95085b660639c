#!/usr/bin/env bash
# Capture time and camera of 2,000 photo-sized JPEGs (3000 x 2000, about 2 MB, full EXIF with a
# thumbnail, XMP): our reader (bench/capture_files, one thread) against `exiftool -fast2
# -DateTimeOriginal -Model`, over the same files in one run, each side in turn. Both sides give
# the same thing: each file's EXIF capture time and camera model, read from the file itself.
# Two ways, each printed with its own ratio:
#   warm  the files in the page cache for both sides: the ratio is the per-file CPU cost only;
#   cold  every file's cached pages dropped (bench/drop_pages, posix_fadvise DONTNEED on each
#         file) before each run of either side, so each side reads what it needs from the disk.
#         Only the photos are dropped; each tool's own program files stay cached.
# Prints each side's times, median and spread, the ratios of the medians, then what our reader
# reads of one file (with strace).
#
# Usage: bench/capture_bench.sh [BUILD_DIR]   (default build/release; capture_files and drop_pages
# are built there). COUNT=n changes the number of files, RUNS=n the runs of each side and way
# (default 5), WORK=folder where the files go (default a new folder in /var/tmp); it must be on
# a disk, not tmpfs, or the cold runs would read memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
count=${COUNT:-2000}
runs=${RUNS:-5}
cmake --build "$build" --target capture_files drop_pages >/dev/null
reader=$build/bench/capture_files
drop_pages=$build/bench/drop_pages
for tool in vips exiftool; do
  command -v "$tool" >/dev/null || { echo "capture_bench: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d "${WORK:-/var/tmp}/tarnwick-capture-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
case $(stat -f -c %T "$work") in
  tmpfs | ramfs) echo "capture_bench: $work is in memory ($(stat -f -c %T "$work")); set WORK to a disk folder" >&2; exit 1 ;;
esac

# One photo-like JPEG: soft colour noise compresses about as badly as a real photo.
for band in r g b; do vips gaussnoise "$work/$band.v" 3000 2000 --mean 120 --sigma 30; done
vips bandjoin "$work/r.v $work/g.v $work/b.v" "$work/rgb.v"
vips gaussblur "$work/rgb.v" "$work/soft.v" 1.2
vips cast "$work/soft.v" "$work/u8.v" uchar
vips copy "$work/u8.v" "$work/photo.jpg[Q=90]"
vips thumbnail "$work/photo.jpg" "$work/thumb.jpg[Q=80]" 160
exiftool -q -overwrite_original \
  -Make=Canon -Model="Canon EOS R5" -SerialNumber=012345678901 -Software="Firmware Version 1.8.1" \
  -Artist="Tarnwick Bench" -Copyright="(c) Tarnwick Bench" -Orientation#=1 \
  -DateTimeOriginal="2024:06:01 14:03:22" -CreateDate="2024:06:01 14:03:22" -ModifyDate="2024:06:01 14:03:22" \
  -SubSecTimeOriginal=57 -OffsetTimeOriginal=+02:00 \
  -ExposureTime=1/250 -FNumber=2.8 -ISO=800 -ExposureProgram#=3 -MeteringMode#=5 -Flash#=16 \
  -FocalLength=85 -LensMake=Canon -LensModel="RF85mm F1.2 L USM" -LensSerialNumber=0000012345 \
  -ExifImageWidth=3000 -ExifImageHeight=2000 -ColorSpace#=1 -WhiteBalance#=0 \
  -GPSLatitude=51.5 -GPSLatitudeRef=N -GPSLongitude=0.12 -GPSLongitudeRef=W -GPSAltitude=35 \
  "-ThumbnailImage<=$work/thumb.jpg" -XMP:Rating=3 -XMP:Label=Green \
  "$work/photo.jpg"

mkdir "$work/card"
for ((i = 1; i <= count; i++)); do cp "$work/photo.jpg" "$(printf '%s/card/IMG_%04d.JPG' "$work" "$i")"; done
sync  # only clean pages can be dropped
size=$(stat -c %s "$work/photo.jpg")
echo "$count JPEG files of $size bytes each, in $work ($(stat -f -c %T "$work"))"

# Not timed: the files put in the page cache (warm) or dropped from it (cold).
prepare() {
  case $1 in
    warm) cat "$work"/card/* >/dev/null ;;
    cold) "$drop_pages" "$work/card" ;;
  esac
}
# Runs a side and adds its wall time in milliseconds to the array named first.
timed() {
  local -n into=$1
  shift
  local start end
  start=$(date +%s%N)
  "$@" >"$work/out"
  end=$(date +%s%N)
  into+=($(((end - start) / 1000000)))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
spread() { printf '%s\n' "$@" | sort -n | sed -n '1p;$p' | paste -sd- -; }

# shellcheck disable=SC2034  # filled and read through the names timed and the report build
ours_warm=() theirs_warm=() ours_cold=() theirs_cold=()
for ((run = 0; run < runs; run++)); do
  for way in warm cold; do
    # Who goes first alternates, so neither side always follows the other.
    if ((run % 2 == 0)); then order=(ours theirs); else order=(theirs ours); fi
    for side in "${order[@]}"; do
      prepare "$way"
      if [[ $side == ours ]]; then
        timed "ours_$way" "$reader" "$work/card"
      else
        timed "theirs_$way" exiftool -fast2 -DateTimeOriginal -Model "$work/card"
      fi
    done
  done
done

echo "capture_files: $("$reader" "$work/card")"
echo "exiftool:      $(exiftool -fast2 -DateTimeOriginal -Model "$work/card" | grep -c 'Date/Time Original') dates"
for way in warm cold; do
  declare -n ours_ms="ours_$way" theirs_ms="theirs_$way"
  o=$(median "${ours_ms[@]}")
  t=$(median "${theirs_ms[@]}")
  echo "$way: capture_files ms: ${ours_ms[*]}  (median $o, spread $(spread "${ours_ms[@]}"))"
  echo "$way: exiftool ms:      ${theirs_ms[*]}  (median $t, spread $(spread "${theirs_ms[@]}"))"
  awk -v way="$way" -v a="$t" -v b="$o" 'BEGIN { if (b < 1) b = 1; printf "%s ratio: %.1fx faster than exiftool\n", way, a / b }'
  unset -n ours_ms theirs_ms
done

# What one file costs: every read of the photo between its open and its close, as the kernel saw
# them.
if command -v strace >/dev/null; then
  strace -e trace=openat,read,pread64,close -o "$work/trace" "$reader" "$work/card/IMG_0001.JPG" >/dev/null
  awk -v size="$size" '
    /openat\(.*IMG_0001\.JPG/ { split($0, parts, "= "); fd = parts[2]; open = 1; next }
    open && $0 ~ "^close\\(" fd "\\)" { open = 0 }
    open && $0 ~ "^(read|pread64)\\(" fd "," { calls++; split($0, parts, "= "); bytes += parts[2] }
    END { printf "one file: %d read calls, %d of its %d bytes\n", calls, bytes, size }' "$work/trace"
fi
