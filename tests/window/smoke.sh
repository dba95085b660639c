#!/usr/bin/env bash
# Opens the real window under Xvfb, has the page call app_info through its bridge, and checks
# the answer that comes back, that the page cannot navigate away, and the context menus.
# Usage: smoke.sh <tarnwick executable>
set -euo pipefail
# The program sees none of the machine's cards: the test goes on in a mount namespace of its own
# in which they are covered (tests/testing/own_mounts.py).
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] || exec /usr/bin/python3 "$(dirname "$0")/../testing/own_mounts.py" --report-skip -- "$0" "$@"
exe=$1
# A skip says why, here and in the list that tools/test prints at the end.
skip() {
  echo "skipped: $1"
  if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then printf '%s\t%s\n' "$(basename "$0")" "$1" >>"$TARNWICK_SKIP_REPORT"; fi
  exit 77
}
command -v Xvfb >/dev/null || skip "Xvfb is not installed, so no window can be opened here"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# WebKit's and GTK's own allocations would drown a leak report; everything else stays checked.
out=$(HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache ASAN_OPTIONS=detect_leaks=0 \
  timeout 120 "$(dirname "$0")/with_display.sh" "$exe" --self-test 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# The build is the commit the tree is at (the program must be built from it), or "unknown" in a
# tree without git history.
commit=$(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null) || commit=unknown
expected='self-test: {"version":"0.2.7","build":"'$commit'","os":"Linux · x86_64","updatesConfigured":false,"autoUpdate":true,"startNotice":null,"signInNotice":null}'
grep -qxF "$expected" <<<"$out" || { echo "expected: $expected"; exit 1; }
grep -qxF "self-test navigation: stayed in the app" <<<"$out" || { echo "the window let the page navigate away"; exit 1; }
# Lists and sliders are drawn by the page's style, not by the desktop's GTK theme: a dark list
# box (the page's input colour) and a bare slider.
for drawn in "select: none, rgb(26, 32, 48)" "input: none, rgba(0, 0, 0, 0)"; do
  grep -qxF "self-test control $drawn" <<<"$out" || { echo "expected the control drawn as $drawn"; exit 1; }
done
# Right-clicked, the window offers only what works in it: no Reload (which would drop the open
# job tabs), Back or Forward, nothing to save or open an image with; text can still be edited
# and a selection copied.
for menu in "image: none" "text field: cut, copy, paste, delete, select-all" "selection: copy" "page: none"; do
  grep -qxF "self-test context menu on the $menu" <<<"$out" || { echo "expected the context menu on the $menu"; exit 1; }
done
test -f "$home/data/com.plumeris.ingest/ingest.db" || { echo "the window started without its store"; exit 1; }
