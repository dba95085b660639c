#!/usr/bin/env bash
# Times the photo query beside the peer a photographer has at hand, numpy on OpenBLAS, with one
# thread and with two, over the same 10,000 and 100,000 vectors of 512 values, and prints each
# side's median and the ratio ours/numpy. Goal: at most 1.0 with two threads.
#
# - ours: search_query_bench's BM_SearchPhotos, the search_photos body from the moment the query
#   is embedded: every score, the best 60 in rank order, the window, and the hits with their
#   names and thumbnail look-ups; the median of its 15 repetitions.
# - numpy: bench/search_query_peer.py, which says exactly what it does: M @ q through OpenBLAS's
#   sgemv, the best 60 by argpartition ordered by score and id, and the window; the median of
#   15 queries.
#
# Both run pinned to the same processors: the first of CORES for one thread, both for two (a
# taskset list of two, default CORES=0,1). Our query uses a thread for each processor it is
# given; OPENBLAS_NUM_THREADS gives numpy as many. Each round times both sides at each size and
# thread count in turn, so that a slow minute of a shared machine falls on both; the last lines
# give the ratio's median and range over the rounds.
#
#   [CORES=A,B] bench/search_query_bench.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR is a release build (default build/release, made with `cmake --preset release`); the
# script builds search_query_bench there. Needs taskset, jq and Debian's numpy on OpenBLAS
# (libopenblas0-pthread, installed by tools/install.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-5}
IFS=, read -r one two <<<"${CORES:-0,1}"
if [ -z "${two:-}" ]; then
  echo "search_query_bench: CORES names two processors, e.g. CORES=4,5" >&2
  exit 1
fi
for tool in taskset jq /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "search_query_bench: $tool is not installed" >&2; exit 1; }
done
cmake --build "$build" --target search_query_bench >/dev/null
bench=$build/bench/search_query_bench
peer=$root/bench/search_query_peer.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
vectors=$work/vectors.f32
"$bench" --write_vectors="$vectors"
# Before any timing: the peer refuses a numpy that is not on OpenBLAS.
/usr/bin/python3 "$peer" "$vectors" 1000 1 >/dev/null

# ours CORES PHOTOS: the median in milliseconds.
ours() {
  taskset -c "$1" "$bench" --benchmark_filter="BM_SearchPhotos/$2/" --benchmark_format=json 2>/dev/null |
    jq -r '.benchmarks[] | select(.aggregate_name == "median") | .real_time'
}
# numpy THREADS CORES PHOTOS: the median in milliseconds.
numpy() {
  OPENBLAS_NUM_THREADS=$1 taskset -c "$2" /usr/bin/python3 "$peer" "$vectors" "$3" 15 | cut -d' ' -f1
}

printf '%-6s %8s %8s %10s %10s %11s\n' round photos threads "ours ms" "numpy ms" "ours/numpy"
: >"$work/ratios"
for ((round = 1; round <= rounds; round++)); do
  for photos in 10000 100000; do
    for threads in 1 2; do
      cores=$one
      [ "$threads" = 2 ] && cores=$one,$two
      a=$(ours "$cores" "$photos")
      b=$(numpy "$threads" "$cores" "$photos")
      ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
      printf '%-6s %8s %8s %10.2f %10.2f %11s\n' "$round" "$photos" "$threads" "$a" "$b" "$ratio"
      echo "$photos $threads $ratio" >>"$work/ratios"
    done
  done
done
echo
echo "ours/numpy over $rounds rounds: median (fastest-slowest round)"
for photos in 10000 100000; do
  for threads in 1 2; do
    awk -v p="$photos" -v t="$threads" '$1 == p && $2 == t { print $3 }' "$work/ratios" | sort -n |
      awk -v p="$photos" -v t="$threads" '{ r[NR] = $1 }
        END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
              printf "%8s photos, %s thread%s: %.2f (%.2f-%.2f)\n", p, t, t == 1 ? " " : "s", m, r[1], r[NR] }'
  done
done
