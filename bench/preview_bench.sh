#!/usr/bin/env bash
# Times one 2048-pixel preview (quality 85, EXIF orientation applied) of a 24-megapixel JPEG,
# made by our preview code and by vipsthumbnail, and prints the median of each and their ratio.
# Then measures the peak memory (ru_maxrss of the process, through /usr/bin/time) of each side
# making one preview of a 12, a 24 and a 48-megapixel JPEG.
#
# What each side does, and so what the figures compare:
# - ours (preview_file, the preview stage's own code): reads the whole file, decodes the JPEG at
#   full size into one 8-bit RGB frame (3 bytes a pixel), then resamples it down with a
#   Catmull-Rom filter, turns it upright and encodes it. Its peak grows with the photo: the file's
#   bytes plus the whole frame. A pass's preview workers share a budget that each decode takes
#   an estimate of this peak from, so their decodes together stay within it.
# - vipsthumbnail: asks libjpeg for a frame already shrunk while decoding (1/2, 1/4 or 1/8 of
#   the size, the largest still at least 2048 pixels), streams it through its resize and encoder
#   a strip at a time and never holds the full-size frame; its peak barely grows with the photo.
# Both write a 2048-pixel, quality-85, upright JPEG of the same photo.
#
#   bench/preview_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`);
# the script builds preview_file there. Needs vips, vipsthumbnail, exiftool and /usr/bin/time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-9}

for tool in vips vipsthumbnail exiftool /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "preview_bench: $tool is not installed" >&2; exit 1; }
done
cmake --build "$build" --target preview_file >/dev/null
preview_file=$build/bench/preview_file

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A photo-like frame: smooth colour gradients and waves with fine grain and some blurred noise,
# which compresses about as a camera JPEG does (roughly 10 MB at quality 92).
#   make_photo WIDTH HEIGHT OUT
make_photo() {
  local w=$1 h=$2 out=$3
  cd "$work"
  vips gaussnoise noise.v $w $h --mean 128 --sigma 30
  vips gaussblur noise.v soft.v 1.2
  vips xyz xy.v $w $h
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
  vips copy photo.v "$out[Q=92]"
  exiftool -q -q -overwrite_original -Orientation#=6 "$out"
  rm -f ./*.v
  cd - >/dev/null
}
make_photo 6000 4000 "$work/photo.jpg"
photo=$work/photo.jpg

# Milliseconds the command takes, wall clock.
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
"$preview_file" "$photo" "$work/ours.jpg" 2048 85
vipsthumbnail "$photo" --size 2048 -o "$work/vips.jpg[Q=85]"
for ((i = 0; i < runs; i++)); do
  ours+=("$(time_ms "$preview_file" "$photo" "$work/ours.jpg" 2048 85)")
  vips_times+=("$(time_ms vipsthumbnail "$photo" --size 2048 -o "$work/vips.jpg[Q=85]")")
done

ours_median=$(printf '%s\n' "${ours[@]}" | median)
vips_median=$(printf '%s\n' "${vips_times[@]}" | median)
echo "photo:          $(vipsheader "$photo") ($(stat -c %s "$photo") bytes, orientation $(exiftool -s3 -Orientation# "$photo"))"
echo "ours:           $(vipsheader "$work/ours.jpg")"
echo "vipsthumbnail:  $(vipsheader "$work/vips.jpg")"
echo "ours           median ${ours_median} ms  (runs: ${ours[*]})"
echo "vipsthumbnail  median ${vips_median} ms  (runs: ${vips_times[*]})"
awk -v a="$ours_median" -v b="$vips_median" 'BEGIN { printf "ratio ours / vipsthumbnail: %.2f (goal: at most 1.20)\n", a / b }'

# Peak memory, in KiB, of the command (its whole process, as the kernel counted it).
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null
  cat "$work/peak"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

echo
echo "peak memory of one preview (median of 3 runs each, MiB; ours holds the full-size frame):"
printf '%-24s %8s %14s %8s\n' "photo" "ours" "vipsthumbnail" "ratio"
make_photo 4240 2832 "$work/p12.jpg"
make_photo 8496 5664 "$work/p48.jpg"
for size in 12 24 48; do
  case $size in
    12) p=$work/p12.jpg ;;
    24) p=$photo ;;
    48) p=$work/p48.jpg ;;
  esac
  ours_kib=() vips_kib=()
  for ((i = 0; i < 3; i++)); do
    ours_kib+=("$(peak_kib "$preview_file" "$p" "$work/ours.jpg" 2048 85)")
    vips_kib+=("$(peak_kib vipsthumbnail "$p" --size 2048 -o "$work/vips.jpg[Q=85]")")
  done
  ours_peak=$(printf '%s\n' "${ours_kib[@]}" | median)
  vips_peak=$(printf '%s\n' "${vips_kib[@]}" | median)
  printf '%-24s %8s %14s %8s\n' "${size} MP $(vipsheader "$p" | sed 's/.*: \([0-9]*x[0-9]*\).*/\1/')" \
    "$(mib "$ours_peak")" "$(mib "$vips_peak")" "$(awk -v a="$ours_peak" -v b="$vips_peak" 'BEGIN { printf "%.1f", a / b }')"
  dims=$(vipsheader -f width "$p")x$(vipsheader -f height "$p")
  echo "  ${size} MP runs (KiB): ours ${ours_kib[*]}; vipsthumbnail ${vips_kib[*]}; file $(stat -c %s "$p") bytes" >>"$work/runs"
  echo "  ${size} MP pass: $("$preview_file" --workers $((${dims%x*} * ${dims#*x})) "$(stat -c %s "$p")")" >>"$work/plans"
done
cat "$work/runs"
# A pass starts as many preview workers as the processors keep busy, fewer when the store knows
# its largest photo and fewer previews of it fit in the previews' share of the job's memory.
# Each decode takes its photo's estimated peak from that shared share before it reads the file
# (a guess, put right by the photo's header), so however many workers run and whatever the
# photos' sizes, the decodes in flight together stay within it (one larger than all of it runs
# alone).
echo "preview workers for a pass of such photos:"
cat "$work/plans"
echo "  sizes unknown, 8 MB files: $("$preview_file" --workers unknown 8000000)"
