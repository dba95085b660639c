#!/usr/bin/env bash
# Times the index worker's own work on one 24-megapixel JPEG (decode for a 768-pixel long edge,
# the 360-pixel quality-78 search thumbnail, the Catmull-Rom model image and its patches; the
# models are not run) against vipsthumbnail making the same 360-pixel thumbnail, and prints the
# median of each and their ratio, then the median of each of our steps inside one process.
#
# What each side does:
# - ours (search_photo_file): reads the whole file, decodes the JPEG at the coarsest of 1/8, 1/4,
#   1/2 and full scale that reaches 768 pixels (1/4 of 6000 x 4000), turns it upright, shrinks
#   it to the thumbnail by area averaging and encodes and writes it, then resamples the decoded
#   image to the model size and cuts the 1260 patches the vision encoder reads.
# - vipsthumbnail: shrinks while decoding to the largest scale still at least 360 pixels (1/8),
#   resizes and writes the thumbnail. It makes no model image.
#
#   bench/search_preprocess_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`);
# the script builds search_photo_file there. Needs vips, vipsthumbnail and exiftool.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-9}

for tool in vips vipsthumbnail vipsheader exiftool; do
  command -v "$tool" >/dev/null || { echo "search_preprocess_bench: $tool is not installed" >&2; exit 1; }
done
cmake --build "$build" --target search_photo_file >/dev/null
prepare=$build/bench/search_photo_file

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A photo-like 6000 x 4000 frame: colour gradients and waves with grain, which compresses about
# as a camera JPEG does, turned by an EXIF orientation as a portrait shot would be.
cd "$work"
vips gaussnoise noise.v 6000 4000 --mean 128 --sigma 30
vips gaussblur noise.v soft.v 1.2
vips xyz xy.v 6000 4000
vips extract_band xy.v x.v 0
vips extract_band xy.v y.v 1
vips linear x.v xs.v 0.03 0
vips math xs.v sx.v sin
vips linear y.v ys.v 0.021 0
vips math ys.v cy.v cos
vips multiply sx.v cy.v wave.v
vips linear wave.v wave8.v 70 110
vips add wave8.v soft.v red.v
vips linear x.v gx.v 0.02 60
vips add gx.v soft.v green.v
vips linear y.v gy.v 0.03 40
vips add gy.v noise.v blue.v
vips bandjoin "red.v green.v blue.v" rgb.v
vips linear rgb.v scaled.v 0.6 0
vips cast scaled.v photo.v uchar
vips copy photo.v "photo.jpg[Q=92]"
exiftool -q -q -overwrite_original -Orientation#=6 photo.jpg
rm -f ./*.v
cd - >/dev/null
photo=$work/photo.jpg

time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours=()
vips_times=()
# One untimed run of each warms the page cache and the shared libraries.
"$prepare" "$photo" "$work/ours.jpg"
vipsthumbnail "$photo" --size 360 -o "$work/vips.jpg[Q=78]"
for ((i = 0; i < runs; i++)); do
  ours+=("$(time_ms "$prepare" "$photo" "$work/ours.jpg")")
  vips_times+=("$(time_ms vipsthumbnail "$photo" --size 360 -o "$work/vips.jpg[Q=78]")")
done

ours_median=$(printf '%s\n' "${ours[@]}" | median)
vips_median=$(printf '%s\n' "${vips_times[@]}" | median)
echo "photo:          $(vipsheader "$photo") ($(stat -c %s "$photo") bytes, orientation $(exiftool -s3 -Orientation# "$photo"))"
echo "ours:           $(vipsheader "$work/ours.jpg")"
echo "vipsthumbnail:  $(vipsheader "$work/vips.jpg")"
echo "ours (thumbnail, model image, patches)  median ${ours_median} ms  (runs: ${ours[*]})"
echo "vipsthumbnail (thumbnail only)          median ${vips_median} ms  (runs: ${vips_times[*]})"
awk -v a="$ours_median" -v b="$vips_median" 'BEGIN { printf "ratio ours / vipsthumbnail: %.2f\n", a / b }'
echo
echo "our steps in one process:"
"$prepare" --steps "$photo" "$work/ours.jpg" "$runs"
