#!/usr/bin/env bash
# The program installed without its window library: the window says in one sentence what is
# missing and what to do, and --serve, which needs none of the window's libraries, still serves.
# Usage: missing_library.sh <tarnwick executable>
set -euo pipefail
# The program sees none of the machine's cards: the test goes on in a mount namespace of its own
# in which they are covered (tests/testing/own_mounts.py).
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] || exec /usr/bin/python3 "$(dirname "$0")/../testing/own_mounts.py" --report-skip -- "$0" "$@"
exe=$1
# A hard link keeps the program's own folder, which is where it looks for its libraries, apart
# from the build's; a copy where the build folder's file system refuses links.
install=$(mktemp -d -p "$(dirname "$exe")" missing-window-XXXXXX)
home=$(mktemp -d)
trap 'kill "${serving:-}" 2>/dev/null || true; rm -rf "$install" "$home"' EXIT
ln "$exe" "$install/tarnwick" 2>/dev/null || cp "$exe" "$install/tarnwick"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache ASAN_OPTIONS=detect_leaks=0
status=0
out=$("$install/tarnwick" 2>&1) || status=$?
expected="Tarnwick: The window couldn't open: $install/libtarnwick-window.so is missing from this install; reinstall Tarnwick, or run \`tarnwick --serve\` and open the address it prints in a browser."
[ "$status" = 1 ] || { echo "the program ended with $status, not 1: $out"; exit 1; }
[ "$out" = "$expected" ] || { printf 'expected: %s\n     got: %s\n' "$expected" "$out"; exit 1; }
"$install/tarnwick" --serve >"$home/serve.out" 2>&1 &
serving=$!
for _ in $(seq 600); do
  grep -q "^Tarnwick is serving http://127.0.0.1:" "$home/serve.out" && exit 0
  kill -0 "$serving" 2>/dev/null || break
  sleep 0.1
done
echo "--serve did not serve without the window library:"
cat "$home/serve.out"
exit 1
