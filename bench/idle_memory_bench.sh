#!/usr/bin/env bash
# The application's resident memory over a session of small culled jobs, through the real app:
# `tarnwick --serve` runs three jobs one after the other (40, 25 and 80 camera-sized JPEGs, each
# copied and verified to one folder, with previews and the cull on), driven through its commands
# as the page drives them, with the culling models of tools/start's stand-ins. Prints its resident set at start, after the three jobs, and after it
# has sat idle for IDLE seconds, with its peak; and then what one request with a large body
# costs it (a body just under the door's limit, holding a JSON array of as many elements as fit),
# before it and once it has been answered. Fails when the idle app holds more than SLACK MiB above
# its size at start.
#
#   bench/idle_memory_bench.sh [BUILD_DIR] [IDLE] [SLACK]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`); the
# script builds tarnwick and the stand-ins there. IDLE defaults to 60 seconds, SLACK to 64 MiB. Needs vips, curl
# and jq. The photos are made with vips: eight 6000 x 4000 frames (about 10 MB each as camera
# JPEGs are), repeated under other names with a few bytes after the image so that no two files
# are the same.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
idle=${2:-60}
slack=${3:-64}

for tool in vips curl jq; do
  command -v "$tool" >/dev/null || { echo "idle_memory_bench: $tool is not installed" >&2; exit 1; }
done
cmake --build "$build" --target tarnwick plumeris-standin cloud-standin llama-server-standin >/dev/null
tarnwick=$build/tarnwick

work=$(mktemp -d)
app=
peers=
cleanup() {
  local pid
  for pid in "$app" "$peers"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

make_photo() {
  local seed=$1 out=$2
  (
    cd "$work"
    vips gaussnoise noise.v 6000 4000 --mean 128 --sigma 30 --seed "$seed"
    vips gaussblur noise.v soft.v 1.2
    vips xyz xy.v 6000 4000
    vips extract_band xy.v x.v 0
    vips linear x.v xs.v "0.0$((seed % 7 + 2))" 0
    vips math xs.v sx.v sin
    vips linear sx.v wave.v 70 110
    vips add wave.v soft.v red.v
    vips bandjoin "red.v soft.v noise.v" rgb.v
    vips linear rgb.v scaled.v 0.6 0
    vips cast scaled.v photo.v uchar
    vips copy photo.v "$out[Q=92]"
    rm -f ./*.v
  )
}
mkdir -p "$work/base"
for i in $(seq 1 8); do make_photo "$i" "$work/base/$i.jpg"; done
make_card() {
  local name=$1 count=$2
  mkdir -p "$work/$name/DCIM/100CANON"
  for i in $(seq 1 "$count"); do
    local file
    file=$work/$name/DCIM/100CANON/IMG_$(printf %04d "$i").JPG
    cp "$work/base/$(( (i - 1) % 8 + 1 )).jpg" "$file"
    printf '%s-%d' "$name" "$i" >>"$file"
  done
}
make_card WEDDING_A 40
make_card WEDDING_B 25
make_card WEDDING_C 80
mkdir -p "$work/backup"

# The culling models come from tools/start's stand-ins (tools/demo_peers: the tiny cull model and
# the judge's stand-in files, verified like real ones), so the jobs really cull: the decode, the
# measures and the embedding of every photo are what grows a process. No gallery answers: its
# address is a closed port on this machine.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TARNWICK_SERVER=http://127.0.0.1:$closed_port XDG_DATA_HOME=$work/peers-data \
  "$root/tools/demo_peers" "$build" "$work/peers" >/dev/null &
peers=$!
until [ -s "$work/peers/env" ]; do
  kill -0 "$peers" 2>/dev/null || { echo "idle_memory_bench: the stand-ins did not start" >&2; exit 1; }
  sleep 0.1
done
(
  while IFS='=' read -r name value; do export "$name=$value"; done <"$work/peers/env"
  export TARNWICK_SERVER=http://127.0.0.1:$closed_port
  exec env HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    XDG_CONFIG_HOME="$work/home/config" "$tarnwick" --serve >"$work/serve.out" 2>"$work/serve.err"
) &
app=$!
for _ in $(seq 1 300); do
  grep -q '^Tarnwick is serving' "$work/serve.out" && break
  sleep 0.1
done
address=$(sed -n 's/^Tarnwick is serving \(http:\/\/127\.0\.0\.1:[0-9]*\)\/#token=.*/\1/p' "$work/serve.out")
token=$(sed -n 's/^Tarnwick is serving .*#token=\([0-9a-f]*\)$/\1/p' "$work/serve.out")
[ -n "$token" ] || { echo "idle_memory_bench: tarnwick did not start" >&2; cat "$work/serve.err" >&2; exit 1; }

call() {
  curl -sS -X POST -H "X-Tarnwick-Token: $token" -H 'Content-Type: application/json' --data "$2" "$address/ipc/$1"
}
rss_mib() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$app/status"; }
peak_mib() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$app/status"; }

# The page's first calls; then the models download and verify (the figures are the jobs', not
# the download's), and the background tasks settle.
call get_account '{}' >/dev/null
call app_info '{}' >/dev/null
models=$work/home/data/com.plumeris.ingest/models
for _ in $(seq 1 600); do
  [ -e "$models/dinov2-small@8b1f705a/NOTICE.txt" ] && [ -e "$models/gemma-4-e4b-it@a69f018d/NOTICE.txt" ] && break
  sleep 0.1
done
[ -e "$models/dinov2-small@8b1f705a/NOTICE.txt" ] || { echo "idle_memory_bench: the cull model did not download" >&2; exit 1; }
sleep 5
start=$(rss_mib)

run_job() {
  local card=$1
  local request
  request=$(jq -n --arg source "$work/$card" --arg name "$card" --arg dest "$work/backup" \
    '{request: {source: $source, sourceLabel: $name, destinations: [$dest], previewLongEdge: 2048,
                previewQuality: 85, pairMode: "both", cull: true}}')
  local job
  job=$(call start_job "$request" | jq -r .)
  for _ in $(seq 1 1200); do
    local snapshot
    snapshot=$(call get_snapshot "$(jq -n --arg id "$job" '{jobId: $id}')")
    if [ "$(jq -r '.running' <<<"$snapshot")" = false ]; then
      local status culled photos
      status=$(jq -r .status <<<"$snapshot")
      culled=$(jq -r '"\(.counts.cullDone // 0) culled, \(.counts.cullWaiting // 0) waiting for the cull model"' <<<"$snapshot")
      photos=$(jq -r '.counts.totalFiles // 0' <<<"$snapshot")
      if [ "$status" != complete ]; then
        echo "idle_memory_bench: job on $card ended $status" >&2
        exit 1
      fi
      echo "  $card: $photos files copied and verified ($(find "$work/backup" -type f -name '*.JPG' | wc -l) in the backup" \
        "so far), $culled; resident $(rss_mib) MiB"
      return
    fi
    sleep 0.5
  done
  echo "idle_memory_bench: job on $card did not end within ten minutes" >&2
  exit 1
}
echo "resident memory of tarnwick --serve ($(basename "$build") build):"
echo "  at start: $start MiB"
for card in WEDDING_A WEDDING_B WEDDING_C; do run_job "$card"; done
after=$(rss_mib)
for _ in $(seq 1 "$idle"); do sleep 1; done
rested=$(rss_mib)
echo "  after the three jobs: $after MiB (peak $(peak_mib) MiB)"
echo "  idle ${idle} s after them: $rested MiB"

# One request with a body as large as the door takes, holding a JSON array of as many elements
# as fit: the door reads it and the command refuses it (400), so what it costs is the reading.
limit=$((4 * 1024 * 1024))
python3 -c "import sys; n = ($limit - 20) // 2; sys.stdout.write('{\"path\": [' + ','.join(['0'] * n) + ']}')" >"$work/big.json"
before_big=$(rss_mib)
status=$(curl -sS -o /dev/null -w '%{http_code}' -X POST -H "X-Tarnwick-Token: $token" \
  -H 'Content-Type: application/json' --data-binary "@$work/big.json" "$address/ipc/is_folder")
sleep 2
echo "  one $(($(stat -c %s "$work/big.json") / 1024)) KiB request of a $(( (limit - 20) / 2 ))-element array (answered $status):" \
  "$before_big MiB before, $(rss_mib) MiB after"

if [ "$rested" -gt $((start + slack)) ]; then
  echo "idle_memory_bench: idle, tarnwick holds $((rested - start)) MiB more than at start (limit $slack MiB)" >&2
  exit 1
fi
