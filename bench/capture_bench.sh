#!/usr/bin/env bash
# Capture time and camera of 2,000 photo-sized JPEGs (3000 x 2000, about 2 MB, full EXIF with a
# thumbnail, XMP): our reader (bench/capture_files) against `exiftool -fast2 -DateTimeOriginal
# -Model`, over the same files in one run, with a warm page cache for both. Prints the median of
# three runs of each and the ratio, then what our reader reads of one file (with strace).
#
# Usage: bench/capture_bench.sh [path to capture_files]   (default build/release/bench/capture_files)
# COUNT=n changes the number of files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
reader=${1:-$root/build/release/bench/capture_files}
count=${COUNT:-2000}
for tool in vips exiftool "$reader"; do
  command -v "$tool" >/dev/null || { echo "capture_bench: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
cat "$work"/card/* >/dev/null  # both readers start from the page cache
size=$(stat -c %s "$work/photo.jpg")
echo "$count JPEG files of $size bytes each"

milliseconds() {
  local start end
  start=$(date +%s%N)
  "$@" >"$work/out"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

ours=() theirs=()
for run in 1 2 3; do
  ours+=("$(milliseconds "$reader" "$work/card")")
  theirs+=("$(milliseconds exiftool -fast2 -DateTimeOriginal -Model "$work/card")")
done

echo "capture_files: $("$reader" "$work/card")"
echo "exiftool:      $(exiftool -fast2 -DateTimeOriginal -Model "$work/card" | grep -c 'Date/Time Original') dates"
ours_ms=$(median "${ours[@]}")
theirs_ms=$(median "${theirs[@]}")
echo "capture_files ms: ${ours[*]}  (median $ours_ms)"
echo "exiftool ms:      ${theirs[*]}  (median $theirs_ms)"
awk -v a="$theirs_ms" -v b="$ours_ms" 'BEGIN { if (b < 1) b = 1; printf "ratio: %.1fx faster than exiftool\n", a / b }'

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
