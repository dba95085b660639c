#!/usr/bin/env bash
# One video of random bytes (2 GiB by default) uploaded to the local tus video host of the tests
# (tests/tus/video_host.mjs: the npm tus server behind Node's https, with a certificate authority
# made here by openssl), each way over the same file in one run:
#   ours   bench/tus_video: tus::tus_upload_video as a job's video stage runs it: a creation POST,
#          then PATCHes of 8 MiB read from the file one chunk at a time, each confirmed offset
#          written to the video's files row.
#   curl   the same requests by curl: the creation POST, then one curl holding one connection for
#          PATCHes of the same 8 MiB pieces (cut from the video by split before the clock starts),
#          each streamed from its file. Like with like: same host, same chunk size, same headers.
#   curl, one PATCH   for scale: the creation POST and one PATCH with the whole file.
# Every upload is compared byte for byte with the video afterwards, then removed from the host.
# Prints the median of RUNS runs of each (ours: the attempt as tus_video times it, from the POST
# to the last PATCH's answer; curl: wall time of its processes, start to end), the throughputs in
# MiB/s, the ratios of throughput (above 1: ours is faster), the processor seconds of ours'
# attempt and of curl's PATCHes, and ours' peak memory (the whole process), which must stay under
# 64 MiB: tus_video exits non-zero, and so this script, when it does not.
#
# Usage: bench/tus_bench.sh [path to tus_video]   (default build/release/bench/tus_video)
# SIZE_MB=n sets the video's size (default 2048), RUNS=n the runs of each way (default 3),
# WORK=folder where the video and the host's uploads go (default a new folder in /var/tmp).
# Needs the Node.js and npm packages of tools/install.sh, openssl, curl and split.
set -euo pipefail
shopt -s inherit_errexit # a failed upload inside "$(...)" ends the script

root=$(cd "$(dirname "$0")/.." && pwd)
export PATH="$root/.node/bin:$PATH"
tus_video=${1:-$root/build/release/bench/tus_video}
size_mb=${SIZE_MB:-2048}
runs=${RUNS:-3}
chunk=$((8 * 1024 * 1024))
for tool in "$tus_video" node openssl curl split cmp /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "tus_bench: $tool not found" >&2; exit 1; }
done
[[ -d $root/node_modules/@tus/server ]] || { echo "tus_bench: run tools/install.sh first" >&2; exit 1; }

work=$(mktemp -d "${WORK:-/var/tmp}/tarnwick-tus-bench-XXXXXX")
host_pid=
cleanup() {
  if [[ -n $host_pid ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The host's certificate, signed by an authority made for this run only.
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/host.ext"
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
    -subj "/CN=Tarnwick bench authority"
  openssl req -newkey rsa:2048 -nodes -keyout "$work/host.key" -out "$work/host.csr" -subj /CN=127.0.0.1
  openssl x509 -req -in "$work/host.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/host.pem" -days 2 -extfile "$work/host.ext"
} >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }

mkdir -p "$work/uploads"
node "$root/tests/tus/video_host.mjs" --cert "$work/host.pem" --key "$work/host.key" --store "$work/uploads" \
  --api-key bench-api-key >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
for ((i = 0; i < 600; i++)); do
  grep -q '^listening ' "$work/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || { cat "$work/host.err" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$work/host.out")
[[ -n $port ]] || { echo "tus_bench: the video host did not start" >&2; exit 1; }
host="127.0.0.1:$port"

# Signed for a day, so that no run comes near the client's expiry margin.
curl -sSf --cacert "$work/ca.pem" -o "$work/credentials.json" \
  "https://$host/control/credentials?videoId=bench-video&expire=$(($(date +%s) + 86400))"
field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1]))[process.argv[2]])' \
  "$work/credentials.json" "$1"; }
endpoint=$(field endpoint)
signature_headers=(-H "Tus-Resumable: 1.0.0" -H "AuthorizationSignature: $(field signature)"
  -H "AuthorizationExpire: $(field expire)" -H "VideoId: $(field videoId)" -H "LibraryId: $(field libraryId)")

video="$work/video/MVI_0001.MP4"
mkdir -p "$work/video" "$work/pieces"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$video"
bytes=$(stat -c %s "$video")
split -b "$chunk" -a 5 -d "$video" "$work/pieces/p"
pieces=("$work"/pieces/p*)

# The PATCHes of the pieces as one curl configuration; UPLOAD_URL is filled in after the POST.
offset=0
for piece in "${pieces[@]}"; do
  ((offset == 0)) || echo next
  printf 'url = "UPLOAD_URL"\nrequest = "PATCH"\ncacert = "%s"\nupload-file = "%s"\noutput = "/dev/null"\n' \
    "$work/ca.pem" "$piece"
  for ((h = 1; h < ${#signature_headers[@]}; h += 2)); do printf 'header = "%s"\n' "${signature_headers[h]}"; done
  printf 'header = "Upload-Offset: %s"\nheader = "Content-Type: application/offset+octet-stream"\n' "$offset"
  printf 'silent\nshow-error\nwrite-out = "%%{http_code} %%header{upload-offset}\\n"\n'
  offset=$((offset + $(stat -c %s "$piece")))
done >"$work/patches.template"
expected_answers=$(offset=0; for piece in "${pieces[@]}"; do
  offset=$((offset + $(stat -c %s "$piece"))); echo "204 $offset"; done)

# The creation POST; prints the upload address.
create() {
  curl -sSf --cacert "$work/ca.pem" -X POST "${signature_headers[@]}" -H "Upload-Length: $bytes" \
    -D - -o /dev/null "$endpoint" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p'
}
curl_pieces() {
  local url
  url=$(create)
  sed "s|UPLOAD_URL|$url|" "$work/patches.template" >"$work/patches.conf"
  /usr/bin/time -f '%U %S' -o "$work/curl.cpu" curl -K "$work/patches.conf" >"$work/answers"
  [[ $(cat "$work/answers") == "$expected_answers" ]] || { echo "tus_bench: curl's PATCHes were refused" >&2; exit 1; }
  echo "$url" >"$work/url"
}
curl_whole() {
  local url
  url=$(create)
  curl -sSf --cacert "$work/ca.pem" -X PATCH "${signature_headers[@]}" -H "Upload-Offset: 0" \
    -H "Content-Type: application/offset+octet-stream" -T "$video" -o /dev/null "$url"
  echo "$url" >"$work/url"
}
# Ours' time and processor seconds are those tus_video reports for the attempt: storing the job
# in a fresh ingest.db before it is the bench's own setup, done once per job in the app.
ours() {
  rm -rf "$work/data"
  /usr/bin/time -f '%M' -o "$work/ours.rss" "$tus_video" "$video" "$work/data" "$work/ca.pem" "$host" \
    "$work/credentials.json" >"$work/ours.out"
  sed 's/.*, //' "$work/ours.out" >"$work/url"
}
# The host's copy of the last upload must be the video; then it goes, to keep the disk free.
check_and_remove() {
  local id
  id=$(sed 's|.*/||' "$work/url")
  cmp -s "$video" "$work/uploads/$id" || { echo "tus_bench: the host's copy of $1 differs from the video" >&2; exit 1; }
  rm -f "$work/uploads/$id" "$work/uploads/$id.json"
}
milliseconds() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

cat "$video" "${pieces[@]}" >/dev/null # every way starts with its input in the page cache
echo "video: $((bytes / 1024 / 1024)) MiB of random bytes, $((${#pieces[@]})) pieces of 8 MiB, host $host, in $work"
# One piece sent first and dropped, so that no timed run pays for the host's start (its code
# still cold).
url=$(create)
curl -sSf --cacert "$work/ca.pem" -X PATCH "${signature_headers[@]}" -H "Upload-Offset: 0" \
  -H "Content-Type: application/offset+octet-stream" -T "${pieces[0]}" -o /dev/null "$url"
rm -f "$work/uploads/${url##*/}" "$work/uploads/${url##*/}.json"
ours_ms=() curl_ms=() whole_ms=() rss=() ours_cpu=() curl_cpu=()
for ((run = 1; run <= runs; run++)); do
  # Plain calls and assignments, so that any failure, inside a substitution too, ends the script.
  ours
  ours_ms+=("$(sed 's/^[^,]*, \([0-9]*\) ms,.*/\1/' "$work/ours.out")")
  ours_cpu+=("$(sed 's/.*, processor \([0-9.]*\) s,.*/\1/' "$work/ours.out")") rss+=("$(cat "$work/ours.rss")")
  check_and_remove ours
  t=$(milliseconds curl_pieces)
  read -r u s <"$work/curl.cpu"
  curl_ms+=("$t") curl_cpu+=("$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')")
  check_and_remove "curl's 8 MiB PATCHes"
  t=$(milliseconds curl_whole)
  whole_ms+=("$t")
  check_and_remove "curl's one PATCH"
done

cat "$work/ours.out"
o=$(median "${ours_ms[@]}")
c=$(median "${curl_ms[@]}")
w=$(median "${whole_ms[@]}")
rate() { awk -v b="$bytes" -v ms="$1" 'BEGIN { printf "%.1f", b / 1048576 / (ms / 1000) }'; }
echo "ours ms:                 ${ours_ms[*]}  (median $o, $(rate "$o") MiB/s)"
echo "curl 8 MiB PATCHes ms:   ${curl_ms[*]}  (median $c, $(rate "$c") MiB/s)"
echo "curl one PATCH ms:       ${whole_ms[*]}  (median $w, $(rate "$w") MiB/s)"
awk -v o="$o" -v c="$c" -v w="$w" 'BEGIN {
  printf "throughput ours / curl 8 MiB PATCHes: %.2f\n", c / o
  printf "throughput ours / curl one PATCH:     %.2f\n", w / o
}'
echo "processor seconds (user + system), ours: ${ours_cpu[*]}; curl's PATCHes: ${curl_cpu[*]}"
largest=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
echo "ours peak memory: $(median "${rss[@]}") KiB (largest $largest KiB, limit 65536 KiB)"
