#!/usr/bin/env bash
# A second start of the window while one runs, as a second click on the launcher makes it, under
# Xvfb with a session bus: another window covers the running one and holds the focus; the second
# start ends at once with status 0 and without a word, and the running window comes up on top
# (with the focus, when the launcher lent it no time of its own). What the X server says is the
# proof, not what the program says. With a window manager (metacity, as a desktop has one) the
# frames it draws stand between the root and the window, and it keeps the focus from a start
# whose time is older than the user's last action: the window then asks for attention instead.
# Usage: second_start.sh <tarnwick executable> [window manager]
set -euo pipefail
# The program sees none of the machine's cards: the test goes on in a mount namespace of its own
# in which they are covered (tests/testing/own_mounts.py).
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] || exec /usr/bin/python3 "$(dirname "$0")/../testing/own_mounts.py" --report-skip -- "$0" "$@"
exe=$1
wm=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "skipped: $1"
  if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then printf '%s\t%s\n' "$(basename "$0")" "$1" >>"$TARNWICK_SKIP_REPORT"; fi
  exit 77
}
for tool in Xvfb dbus-run-session xprop $wm; do
  command -v "$tool" >/dev/null || skip "$tool is not installed, so no desktop session can be made here"
done
home=$(mktemp -d)
# WebKit's own processes may still be writing their caches for a moment after the window ends.
trap 'for _ in 1 2 3 4 5 6; do rm -rf "$home" 2>/dev/null && break; sleep 0.5; done' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config
# WebKit's and GTK's own allocations would drown a leak report; everything else stays checked.
export ASAN_OPTIONS=detect_leaks=0 here exe wm

status=0
timeout 150 dbus-run-session -- "$here/with_display.sh" -s "-screen 0 1600x1200x24" bash -c '
  set -euo pipefail
  fail() { echo "$1"; echo "--- the running window'"'"'s standard error:"; tail -n 30 "$HOME/err1"; exit 1; }
  # Where the test is, for a run that has to be cut off; and no look at the X server may hang it.
  step() { echo "$1" >"$HOME/step"; }
  xw() { timeout 20 "$here/x_window.py" "$@"; }
  step "starting the window manager"
  manager=
  if [ -n "$wm" ]; then
    "$wm" --sm-disable >"$HOME/wm" 2>&1 &
    manager=$!
    # It has taken the screen once it owns the selection that names a window manager.
    for _ in $(seq 1 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
  fi
  step "waiting for the first window"
  "$exe" >"$HOME/out1" 2>"$HOME/err1" &
  first=$!
  cover=
  trap '"'"'kill $cover $first $manager 2>/dev/null || true; wait 2>/dev/null || true'"'"' EXIT
  deadline=$((SECONDS + 60))
  until xw state Tarnwick >/dev/null 2>&1; do
    kill -0 $first 2>/dev/null || fail "the first window ended early"
    [ $SECONDS -lt $deadline ] || fail "the first window did not show within 60 s"
    sleep 0.1
  done

  # Cases: STARTUP_ID|WANT|WANT_USER_TIME (- for none); NOW in an id stands for the time of the
  # second start, as a launcher clicked then gives it. The time _TIME1 is older than the focus the
  # cover took, so the window may not take that focus from it: without a manager it still comes up
  # on top; a manager leaves it where it is and marks it as asking for attention.
  if [ -n "$wm" ]; then stale="not focused under another window"; else stale="not focused on top"; fi
  while IFS="|" read -r id want want_time; do
    [ "$id" = - ] && id=
    # A window that has only just opened may still come up over a cover put there at once: the
    # cover is put there again until it holds, so the second start is what brings the window up.
    step "covering the window (case \"$id\")"
    for _ in $(seq 1 20); do
      : >"$HOME/cover"
      "$here/x_window.py" cover >"$HOME/cover" &
      cover=$!
      for _ in $(seq 1 100); do [ -s "$HOME/cover" ] && break; sleep 0.05; done
      sleep 0.2
      before=$(xw state Tarnwick | paste -sd " ")
      [ "$before" = "not focused under another window" ] && break
      kill $cover; wait $cover 2>/dev/null || true; cover=
    done
    [ "$before" = "not focused under another window" ] || fail "the cover did not cover the window: $before"

    status=0
    step "making the second start (case \"$id\")"
    now=$(xw now)
    id=${id//NOW/$now}
    want_time=${want_time//NOW/$now}
    if [ -n "$id" ]; then
      DESKTOP_STARTUP_ID=$id timeout 60 "$exe" >"$HOME/out2" 2>"$HOME/err2" || status=$?
    else
      timeout 60 "$exe" >"$HOME/out2" 2>"$HOME/err2" || status=$?
    fi
    [ "$status" -eq 0 ] || { cat "$HOME/err2"; fail "the second start ended with status $status"; }
    [ ! -s "$HOME/err2" ] && [ ! -s "$HOME/out2" ] || { cat "$HOME/out2" "$HOME/err2"; fail "the second start said something"; }

    step "waiting for the window to come up (case \"$id\")"
    for _ in $(seq 1 100); do
      now=$(xw state Tarnwick | paste -sd " ") || fail "the window went: $now"
      [ "$now" = "$want" ] && break
      sleep 0.1
    done
    [ "$now" = "$want" ] || fail "after a second start (startup id \"$id\") the window was \"$now\", not \"$want\""
    if [ "$want_time" != - ]; then
      # Beside a manager that reads it there, GTK keeps the time on a window of its own.
      time=$(xprop -name Tarnwick _NET_WM_USER_TIME | sed -nE "s/.* = //p")
      holder=$(xprop -name Tarnwick _NET_WM_USER_TIME_WINDOW | sed -nE "s/.*window id # (0x[0-9a-f]+).*/\1/p")
      if [ -z "$time" ] && [ -n "$holder" ]; then
        time=$(xprop -id "$holder" _NET_WM_USER_TIME | sed -nE "s/.* = //p")
      fi
      [ "$time" = "$want_time" ] || fail "the window took user time $time, not the launcher'"'"'s $want_time"
    fi
    if [ -n "$wm" ] && [ "$want" = "$stale" ]; then
      xprop -name Tarnwick _NET_WM_STATE | grep -q _NET_WM_STATE_DEMANDS_ATTENTION ||
        fail "the window did not ask for attention: $(xprop -name Tarnwick _NET_WM_STATE)"
    fi
    kill $cover; wait $cover 2>/dev/null || true; cover=
  done <<CASES
tarnwick-test-1_TIME1|$stale|1
tarnwick-test-2_TIMENOW|focused on top|NOW
-|focused on top|-
CASES
  # A --serve start while the window runs is told so, in a --serve user'"'"'s words.
  step "making a --serve start beside the window"
  status=0
  timeout 60 "$exe" --serve >"$HOME/out3" 2>"$HOME/err3" || status=$?
  said=$(cat "$HOME/err3")
  want="Tarnwick: already running for this account on this computer'"'"'s desktop; quit it there to serve it to a browser."
  [ "$status" -eq 1 ] && [ "$said" = "$want" ] && [ ! -s "$HOME/out3" ] ||
    { cat "$HOME/out3"; fail "--serve beside the window ended with status $status, saying \"$said\""; }
  kill -0 $first 2>/dev/null || fail "the first window ended"
  echo "a second start brought the running window forward and ended quietly"
' || status=$?
if [ "$status" -eq 124 ]; then
  echo "the test was cut off, a step past its time, while $(cat "$home/step" 2>/dev/null || echo "starting")"
  echo "--- the running window's standard error:"
  tail -n 30 "$home/err1" 2>/dev/null || true
fi
exit "$status"
