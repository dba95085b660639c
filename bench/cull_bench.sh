#!/usr/bin/env bash
# The cull's cost on a card of 24-megapixel JPEGs, in one run:
# - each step of one photo's cull (median of RUNS): decode at most 1600 pixels (and apart its file
#   read, libjpeg's own scaled decode and the fit of that frame into 1600 pixels), the grey copy
#   and its two resizes, the Laplacian and its variances, the thumbnail; face detection, the
#   whole face analysis and the embedding through the worker's seams, on the tests' generated
#   models (tiny: their own cost is next to nothing, so these times are our code around them);
# - the time the cull's models take to load, once a run of the program, before the timed cull
#   (the face engine with OpenCV behind it, ONNX Runtime and the embedding's session);
# - photos culled per second by the cull stage with 2 workers, its models loaded (each photo
#   holds FACES faces the generated detector finds, three unless FACES says 0 or 12, so the
#   per-face work is timed with them; the faces found are printed, and a card where none were
#   found says so),
#   against the least any cull must
#   do with the same photos: decode each at half size, as the cull's own decode does for these
#   6000 x 4000 frames (`djpeg -scale 1/2` of libjpeg-turbo, two at a time, output thrown away);
#   the ratio of the times, ours / djpeg (1 would be a cull that costs no more than its decode),
#   from the same rounds, with the least and the most of the rounds' own ratios beside it (a
#   machine whose other processors are busy moves both sides, and each round's ratio with them),
#   and the ratio of the processor time each side took (where it is lower than the ratio of the
#   times, processors sat idle during the cull);
# - photos copied and verified per second by a pass without culling, and cull / copy;
# - the peak memory of a pass with culling (copy and cull workers together, 2 processors), which
#   must stay under 512 MiB, beside that of the same pass without culling.
# Every side runs pinned to the same 2 processors, 0 and 1 unless CORES (a taskset list, e.g.
# CORES=2,3) says otherwise; each round times all sides one after the other, and the figures are
# medians of 5 rounds.
#
#   [CORES=LIST] [FACES=0|3|12] bench/cull_bench.sh [BUILD_DIR] [PHOTOS] [RUNS]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`); the
# script builds cull_photos there. Needs vips, djpeg, taskset and /usr/bin/time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
photos=${2:-16}
runs=${3:-7}
cores=${CORES:-0,1}
planted=${FACES:-3}
case $planted in
  0 | 3 | 12) ;;
  *) echo "cull_bench: FACES is 0, 3 or 12, not $planted" >&2; exit 2 ;;
esac

for tool in vips djpeg taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cull_bench: $tool is not installed" >&2; exit 1; }
done
cmake --build "$build" --target cull_photos >/dev/null
cull_photos=$build/bench/cull_photos

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The faces, as the tests' generated face detector sees them (tools/make_test_models.py): in
# the frame fitted into 640 pixels (9.375 photo pixels to one), a face is centred on an anchor
# (a multiple of 8) whose pixel is blue enough, 8 * e^(green / 64) wide and 8 * e^(red / 64)
# high; the mean red and green around it are its two blink scores. Each face is a small block of
# blue 255 (a few anchors' worth, which the detector's overlap test merges into one face) inside a
# patch twice the face's size of the same red and green and little blue: a blurred edge then
# changes a score only, never a box, and the blinks stay under 0.5 (eyes open). Sizes in fitted
# pixels: 56 x 70, 48 x 60 and 44 x 52, all large enough for the eye test. Each line: red and
# green codes, then centre and size in photo pixels.
#
# FACES=12: a group photo, three rows of four faces of 39 to 46 x 47 fitted pixels (the width
# grows by the face, so the largest-first order is fixed), each patch in a cell of its own.
case $planted in
  0) faces='' ;;
  3) faces='139 125 1875 1688 525 656
129 115 3094 1781 450 562
120 110 4219 1875 412 488' ;;
  12) faces=$(for k in $(seq 0 11); do
      green=$((102 + k))
      # width 8 * e^(green / 64) fitted pixels, as photo pixels; height 8 * e^(114 / 64)
      w=$(awk -v g="$green" 'BEGIN { printf "%d", 8 * exp(g / 64) * 9.375 }')
      echo "114 $green $((750 + 1500 * (k % 4))) $((667 + 1333 * (k / 4))) $w 444"
    done) ;;
esac
plant_faces() {
  local image=$1 red green cx cy w h
  [[ -n $faces ]] || return 0
  while read -r red green cx cy w h; do
    vips draw_rect "$image" "$red $green 51" $((cx - w)) $((cy - h)) $((2 * w)) $((2 * h)) --fill
    vips draw_rect "$image" "$red $green 255" $((cx - 47)) $((cy - 47)) 94 94 --fill
  done <<<"$faces"
}

# A photo-like 6000 x 4000 frame (smooth waves with fine grain) with its faces in it, about as
# a camera JPEG compresses; each photo of the card gets its own grain so no two files are the
# same.
make_photo() {
  local seed=$1 out=$2
  cd "$work"
  vips gaussnoise noise.v 6000 4000 --mean 128 --sigma 30 --seed "$seed"
  vips gaussblur noise.v soft.v 1.2
  vips xyz xy.v 6000 4000
  vips extract_band xy.v x.v 0
  vips linear x.v xs.v 0.03 0
  vips math xs.v sx.v sin
  vips linear sx.v wave.v 70 110
  vips add wave.v soft.v red.v
  vips bandjoin "red.v soft.v noise.v" rgb.v
  vips linear rgb.v scaled.v 0.6 0
  vips cast scaled.v photo.v uchar
  plant_faces photo.v
  vips copy photo.v "$out[Q=92]"
  rm -f ./*.v
  cd - >/dev/null
}
mkdir -p "$work/card/DCIM"
for i in $(seq 1 "$photos"); do make_photo "$i" "$work/card/DCIM/IMG_$(printf %04d "$i").JPG"; done

echo "cull steps of one 24-megapixel JPEG (median of $runs, ms):"
taskset -c "$cores" "$cull_photos" steps "$work/card/DCIM/IMG_0001.JPG" "$runs" | sed 's/^/  /'

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The photos decoded at half size by two djpeg processes at a time, as two cull workers decode:
# the elapsed ms, then the processor ms of every djpeg (user and system).
djpeg_ms() {
  local TIMEFORMAT='%3R %3U %3S' times
  times=$({ time find "$work/card" -name '*.JPG' -print0 |
    taskset -c "$cores" xargs -0 -n 1 -P 2 sh -c 'djpeg -scale 1/2 "$0" >/dev/null'; } 2>&1)
  awk '{ printf "%.0f %.0f\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$times"
}

cull_ms=()
models_ms=()
cull_cpu_ms=()
peer_ms=()
peer_cpu_ms=()
copy_ms=()
# Each side starts with nothing of another's writes still going to the disk (`sync` first, outside
# the timing): a flush of the cull's database otherwise waits for what is still being written,
# both workers stood still for 230 ms behind a card written just before, and the time is the
# disk's, not the cull's. The cull and djpeg both start with the card in the page cache: the copy
# side drops the card's pages (each destination reads the card for itself), so the next round's
# cull read the card from the disk while djpeg, after it, read what the cull had left cached.
warm_card() { find "$work/card" -type f -exec cat {} + >/dev/null; }
for r in $(seq 1 5); do
  rm -rf "$work/data" "$work/dest"
  sync
  warm_card
  run=$(taskset -c "$cores" "$cull_photos" card "$work/card" "$work/data" 2)
  culled=$(grep '^cull:' <<<"$run")
  models_ms+=("$(grep '^models:' <<<"$run" | awk '{ print $2 }')")
  cull_ms+=("$(echo "$culled" | awk '{ print $(NF-1) }')")
  cull_cpu_ms+=("$(echo "$culled" | awk -F', ' '{ split($3, t, " "); print t[1] }')")
  faces_found=$(echo "$culled" | awk -F', ' '{ split($2, t, " "); print t[1] }')
  sync
  warm_card
  read -r peer peer_cpu < <(djpeg_ms)
  peer_ms+=("$peer")
  peer_cpu_ms+=("$peer_cpu")
  rm -rf "$work/data" "$work/dest"
  sync
  copy_ms+=("$(taskset -c "$cores" "$cull_photos" job "$work/card" "$work/dest" "$work/data" copy | awk -F', ' '{ split($2, t, " "); print t[1] }')")
done
cull=$(printf '%s\n' "${cull_ms[@]}" | median)
peer=$(printf '%s\n' "${peer_ms[@]}" | median)
cull_cpu=$(printf '%s\n' "${cull_cpu_ms[@]}" | median)
peer_cpu=$(printf '%s\n' "${peer_cpu_ms[@]}" | median)
copy=$(printf '%s\n' "${copy_ms[@]}" | median)
models=$(printf '%s\n' "${models_ms[@]}" | median)
# The spread of the ratio: ours over djpeg's within each round, the least and the most of them.
spread=$(for r in "${!cull_ms[@]}"; do echo "${cull_ms[$r]} ${peer_ms[$r]}"; done |
  awk '{ v = $1 / $2; if (NR == 1 || v < lo) lo = v; if (NR == 1 || v > hi) hi = v } END { printf "%.2f %.2f", lo, hi }')
card_bytes=$(du -sb "$work/card" | cut -f1)
awk -v n="$photos" -v planted="$planted" -v faces="$faces_found" -v cull="$cull" -v peer="$peer" -v cull_cpu="$cull_cpu" -v peer_cpu="$peer_cpu" -v copy="$copy" -v bytes="$card_bytes" -v cores="$cores" -v spread="$spread" -v models="$models" 'BEGIN {
  printf "on 2 processors (%s), %d photos with %d faces planted in each (median of 5):\n", cores, n, planted
  printf "  models loaded first (once a run): %d ms\n", models
  printf "  culled (2 cull workers):         %.2f photos/s, %d faces found\n", n * 1000 / cull, faces
  # Without faces the cull skips the work the face models do for each face: a run meant to
  # have faces on which the detector found none times less than it says.
  if (faces == 0) printf "  no faces were found on these photos: the per-face work is not in the time\n"
  else if (faces != n * planted) printf "  %d faces were planted, %d found: the per-face work timed is not that asked for\n", n * planted, faces
  printf "  decoded at half size (djpeg x2): %.2f photos/s\n", n * 1000 / peer
  split(spread, range, " ")
  printf "  ours / djpeg (time):             %.2f [%.2f-%.2f within a round]\n", cull / peer, range[1], range[2]
  # What each side asked of the processors; elapsed time beyond it is time a processor sat idle.
  printf "  ours / djpeg (processor time):   %.2f (%d and %d ms)\n", cull_cpu / peer_cpu, cull_cpu, peer_cpu
  printf "  copied and verified:             %.2f photos/s\n", n * 1000 / copy
  printf "  cull / copy:                     %.2f\n", (n * 1000 / cull) / (n * 1000 / copy)
  # The copy above reads a card held in memory; a real one comes through its reader.
  printf "  a card read at 90 MB/s (UHS-I reader) gives %.2f photos/s; at 300 MB/s, %.2f\n",
         90e6 * n / bytes, 300e6 * n / bytes
}'

rm -rf "$work/data" "$work/dest"
with=$(taskset -c "$cores" "$cull_photos" job "$work/card" "$work/dest" "$work/data" cull)
rm -rf "$work/data" "$work/dest"
without=$(taskset -c "$cores" "$cull_photos" job "$work/card" "$work/dest" "$work/data" copy)
echo "peak memory of one pass (2 processors):"
echo "  with culling:    ${with#job: }"
echo "  without culling: ${without#job: }"
peak=$(echo "$with" | sed -E 's/.*peak memory ([0-9]+) KiB.*/\1/')
if ((peak > 512 * 1024)); then
  echo "cull_bench: the pass with culling took more than 512 MiB" >&2
  exit 1
fi
