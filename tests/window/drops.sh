#!/usr/bin/env bash
# Folders and files dragged from another program onto the real window's New job screen, under
# Xvfb with a session bus, at window scale 1 and 2: a folder dropped on the backups column
# becomes a destination, one dropped on the rest of the screen the source, and a single file is
# refused with a sentence in the area it fell on (drops.py). Usage: drops.sh <tarnwick executable>
# <plumeris-standin executable>
set -euo pipefail
# The program sees none of the machine's cards: the test goes on in a mount namespace of its own
# in which they are covered (tests/testing/own_mounts.py).
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] || exec /usr/bin/python3 "$(dirname "$0")/../testing/own_mounts.py" --report-skip -- "$0" "$@"
exe=$1
standin=$2
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "skipped: $1"
  if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then printf '%s\t%s\n' "$(basename "$0")" "$1" >>"$TARNWICK_SKIP_REPORT"; fi
  exit 77
}
for tool in Xvfb dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || skip "$tool is not installed, so no desktop session can be made here"
done
/usr/bin/python3 -c '
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gtk' 2>/dev/null ||
  skip "GTK's or AT-SPI's Python binding is missing, so no file manager can stand in or the page be read"
home=$(mktemp -d)
# WebKit's own processes may still be writing their caches for a moment after the window ends.
trap 'for _ in 1 2 3 4 5 6; do rm -rf "$home" 2>/dev/null && break; sleep 0.5; done' EXIT
mkdir -m 700 "$home/runtime"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
  XDG_RUNTIME_DIR=$home/runtime
# WebKit's and GTK's own allocations would drown a leak report; everything else stays checked.
export ASAN_OPTIONS=detect_leaks=0 here exe standin
# GTK reads no scale from the screen under Xvfb; the window's runs set their own.
unset GDK_SCALE GDK_DPI_SCALE

# The screen holds the window at scale 2 and, beside it, the window the files come from.
timeout 150 dbus-run-session -- "$here/with_display.sh" -s "-screen 0 2560x1920x24" bash -c '
  set -euo pipefail
  # The sign-in is kept in the session'"'"'s keyring, made and unlocked here as a desktop login
  # does: a keyring with no password would wait on a prompt that nobody answers.
  printf "%s" tarnwick-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$here/drops.py" "$exe" "$standin" 1 2
'
