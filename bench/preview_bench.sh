#!/usr/bin/env bash
# Times one 2048-pixel preview (quality 85, EXIF orientation applied) of a 24 and a 48-megapixel
# JPEG, made by our preview code and by vipsthumbnail, and prints the median of each and their
# ratio side by side. Then measures the peak memory (ru_maxrss of the process, through
# /usr/bin/time) of each side making one preview of a 12, a 24 and a 48-megapixel JPEG.
#
# Both sides run pinned to the same processors (taskset), one by default: our preview is made on
# one thread, as each preview worker makes its own, while vipsthumbnail would otherwise spread its
# decode and resize over every processor of the machine. CORES picks the processors (a taskset
# list, e.g. CORES=2 or CORES=0-3).
#
# What each side does, and so what the figures compare:
# - ours (preview_file, the preview stage's own code): reads the whole file, decodes the JPEG at
#   full size row by row and passes each row straight into a Catmull-Rom resize, so only the
#   file's bytes, a few full-width rows and the fitted picture are held; then turns the picture
#   upright and encodes it. The full-size decode is the preview's own rule: its pixels are the
#   whole frame's, fitted.
# - vipsthumbnail: asks libjpeg for a frame already shrunk while decoding (1/2, 1/4 or 1/8 of
#   the size, the largest still at least 2048 pixels), which decodes a half-size frame of these
#   photos (a quarter of the pixels), streams it through its resize and encoder a strip at a time
#   and never holds the full-size frame.
# Both write a 2048-pixel, quality-85, upright JPEG of the same photo. Beside them the script
# times the full-size decode alone (preview_file --decode: the file read and every row decoded,
# nothing kept), the least any preview of the whole frame can take, so that a ratio near 1 can be
# read against what the preview's rules leave to improve.
#
#   [CORES=LIST] bench/preview_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`);
# the script builds preview_file there. Needs vips, vipsthumbnail, exiftool, taskset and
# /usr/bin/time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-9}

cores=${CORES:-0}
for tool in vips vipsthumbnail exiftool taskset /usr/bin/time; do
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
make_photo 4240 2832 "$work/p12.jpg"
make_photo 6000 4000 "$work/p24.jpg"
make_photo 8496 5664 "$work/p48.jpg"

ours() { taskset -c "$cores" "$preview_file" "$1" "$work/ours.jpg" 2048 85; }
decode_side() { taskset -c "$cores" "$preview_file" --decode "$1"; }
vips_side() { taskset -c "$cores" vipsthumbnail "$1" --size 2048 -o "$work/vips.jpg[Q=85]"; }

# Milliseconds the command takes, wall clock.
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "pinned to processors $cores of $(nproc --all); load: $(uptime | sed 's/.*load average: //')"
for size in 24 48; do
  p=$work/p$size.jpg
  echo "photo ${size} MP:  $(vipsheader "$p") ($(stat -c %s "$p") bytes, orientation $(exiftool -s3 -Orientation# "$p"))"
done
echo
echo "time of one preview (median of $runs runs each, ms; the two sides take turns):"
printf '%-10s %8s %14s %8s %14s\n' "photo" "ours" "vipsthumbnail" "ratio" "decode alone"
for size in 24 48; do
  p=$work/p$size.jpg
  ours_times=() vips_times=() decode_times=()
  # One untimed run of each warms the page cache and the shared libraries.
  ours "$p" >/dev/null
  vips_side "$p" >/dev/null
  decode_side "$p"
  for ((i = 0; i < runs; i++)); do
    ours_times+=("$(time_ms ours "$p")")
    vips_times+=("$(time_ms vips_side "$p")")
    decode_times+=("$(time_ms decode_side "$p")")
  done
  ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
  vips_median=$(printf '%s\n' "${vips_times[@]}" | median)
  decode_median=$(printf '%s\n' "${decode_times[@]}" | median)
  printf '%-10s %8s %14s %8s %14s\n' "${size} MP" "$ours_median" "$vips_median" \
    "$(awk -v a="$ours_median" -v b="$vips_median" 'BEGIN { printf "%.2f", a / b }')" \
    "$decode_median ($(awk -v a="$decode_median" -v b="$vips_median" 'BEGIN { printf "%.2f", a / b }'))"
  echo "  ${size} MP runs (ms): ours ${ours_times[*]}; vipsthumbnail ${vips_times[*]}; decode ${decode_times[*]}" \
    >>"$work/time_runs"
done
cat "$work/time_runs"
echo "  ours: $(vipsheader "$work/ours.jpg"); vipsthumbnail: $(vipsheader "$work/vips.jpg")"
echo "goal: ratio at most 1.00 (decode alone: the full-size decode's own time and its ratio to vipsthumbnail)"

# Peak memory, in KiB, of the command (its whole process, as the kernel counted it).
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null
  cat "$work/peak"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

echo
echo "peak memory of one preview (median of 3 runs each, MiB):"
printf '%-24s %8s %14s %8s\n' "photo" "ours" "vipsthumbnail" "ratio"
for size in 12 24 48; do
  p=$work/p$size.jpg
  ours_kib=() vips_kib=()
  for ((i = 0; i < 3; i++)); do
    ours_kib+=("$(peak_kib taskset -c "$cores" "$preview_file" "$p" "$work/ours.jpg" 2048 85)")
    vips_kib+=("$(peak_kib taskset -c "$cores" vipsthumbnail "$p" --size 2048 -o "$work/vips.jpg[Q=85]")")
  done
  ours_peak=$(printf '%s\n' "${ours_kib[@]}" | median)
  vips_peak=$(printf '%s\n' "${vips_kib[@]}" | median)
  printf '%-24s %8s %14s %8s\n' "${size} MP $(vipsheader "$p" | sed 's/.*: \([0-9]*x[0-9]*\).*/\1/')" \
    "$(mib "$ours_peak")" "$(mib "$vips_peak")" "$(awk -v a="$ours_peak" -v b="$vips_peak" 'BEGIN { printf "%.2f", a / b }')"
  dims=$(vipsheader -f width "$p")x$(vipsheader -f height "$p")
  echo "  ${size} MP runs (KiB): ours ${ours_kib[*]}; vipsthumbnail ${vips_kib[*]}; file $(stat -c %s "$p") bytes" >>"$work/runs"
  echo "  ${size} MP pass: $("$preview_file" --workers $((${dims%x*} * ${dims#*x})) "$(stat -c %s "$p")")" >>"$work/plans"
  echo "  ${size} MP: $(taskset -c "$cores" "$preview_file" --again "$p")" >>"$work/again"
done
cat "$work/runs"
echo "goal: ratio at most 1.20"
# A worker's previews after its first reuse the buffers the heap kept from the one before
# (freed blocks of up to 64 MiB stay in it), so they should fault in next to nothing; a preview
# that took the whole frame (69 MiB at 24 MP, 138 at 48) would fault it in again every time.
echo "pages a preview worker faults in afresh, previews of the same photo in a row:"
cat "$work/again"
# A pass starts as many preview workers as the processors keep busy, fewer when the store knows
# its largest photo and fewer previews of it fit in the previews' share of the job's memory.
# Each decode takes its photo's estimated peak from that shared share before it reads the file
# (a guess, put right by the photo's header), so however many workers run and whatever the
# photos' sizes, the decodes in flight together stay within it (one larger than all of it runs
# alone).
echo "preview workers for a pass of such photos:"
cat "$work/plans"
echo "  sizes unknown, 8 MB files: $("$preview_file" --workers unknown 8000000)"
