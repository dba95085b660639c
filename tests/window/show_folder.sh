#!/usr/bin/env bash
# "Show folder" from the page in the real window, under Xvfb with a session bus: the folder goes
# to the desktop's file manager (a stand-in that owns org.freedesktop.FileManager1 on that bus)
# as one whole file:// address, a folder that is not there is refused with a sentence and reaches
# nothing, and without a file manager xdg-open opens that folder itself (its parent would show the
# folders beside it, not what is in it).
# Usage: show_folder.sh <tarnwick executable>
set -euo pipefail
# The program sees none of the machine's cards: the test goes on in a mount namespace of its own
# in which they are covered (tests/testing/own_mounts.py).
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] || exec /usr/bin/python3 "$(dirname "$0")/../testing/own_mounts.py" --report-skip -- "$0" "$@"
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "skipped: $1"
  if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then printf '%s\t%s\n' "$(basename "$0")" "$1" >>"$TARNWICK_SKIP_REPORT"; fi
  exit 77
}
for tool in Xvfb dbus-run-session dbus-send; do
  command -v "$tool" >/dev/null || skip "$tool is not installed, so no desktop session can be made here"
done
/usr/bin/python3 -c "from gi.repository import Gio" 2>/dev/null || skip "python3-gi is not installed, so no file manager can stand in"
home=$(mktemp -d)
# WebKit's own processes may still be writing their caches for a moment after the window ends.
trap 'for _ in 1 2 3 4 5 6; do rm -rf "$home" 2>/dev/null && break; sleep 0.5; done' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config
# WebKit's and GTK's own allocations would drown a leak report; everything else stays checked.
export ASAN_OPTIONS=detect_leaks=0 here exe
mkdir -p "$home/Weddings/Smith & Jones é" "$home/bin"
# xdg-open as the desktop's: here it only says what it was given.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$home/xdg-opened" >"$home/bin/xdg-open"
chmod +x "$home/bin/xdg-open"
touch "$home/shown" "$home/xdg-opened"
export PATH=$home/bin:$PATH

timeout 150 dbus-run-session -- "$here/with_display.sh" bash -c '
  set -euo pipefail
  manager=
  trap '"'"'[ -z "$manager" ] || kill $manager 2>/dev/null || true'"'"' EXIT
  "$here/../fakes/file_manager.py" "$HOME/shown" >"$HOME/manager-out" &
  manager=$!
  for _ in $(seq 1 100); do grep -q ready "$HOME/manager-out" && break; sleep 0.05; done
  grep -q ready "$HOME/manager-out" || { echo "the file manager stand-in did not start"; exit 1; }

  folder="$HOME/Weddings/Smith & Jones é"
  # Cases: WHAT|PATH|SAID|SHOWN|XDG-OPENED, the last two the new lines of each record (- none).
  while IFS="|" read -r what path said shown opened; do
    if [ "$what" = "without a file manager" ]; then
      kill $manager; wait $manager 2>/dev/null || true; manager=
    fi
    shown_before=$(wc -l <"$HOME/shown"); opened_before=$(wc -l <"$HOME/xdg-opened")
    out=$(timeout 90 "$exe" --self-test-reveal "$path" 2>"$HOME/err") ||
      { cat "$HOME/err"; echo "$what: the window ended with status $?: $out"; exit 1; }
    got=$(grep "^self-test reveal: " <<<"$out" || true)
    [ "$got" = "self-test reveal: $said" ] || { echo "$out"; echo "$what: the page heard \"$got\", not \"$said\""; exit 1; }
    new_shown=$(tail -n +$((shown_before + 1)) "$HOME/shown" | paste -sd " "); new_shown=${new_shown:--}
    new_opened=$(tail -n +$((opened_before + 1)) "$HOME/xdg-opened" | paste -sd " "); new_opened=${new_opened:--}
    [ "$new_shown" = "$shown" ] || { echo "$what: the file manager was asked \"$new_shown\", not \"$shown\""; exit 1; }
    [ "$new_opened" = "$opened" ] || { echo "$what: xdg-open was given \"$new_opened\", not \"$opened\""; exit 1; }
  done <<CASES
a folder whose name has spaces and more|$folder|ok|ShowItems file://$HOME/Weddings/Smith%20%26%20Jones%20%C3%A9|-
a folder that is not there|$HOME/Weddings/Gone|Couldn'"'"'t show the folder: path doesn'"'"'t exist.|-|-
without a file manager|$folder|ok|-|$folder
CASES
  echo "Show folder reached the file manager, or xdg-open without one, and refused a missing folder"
'
