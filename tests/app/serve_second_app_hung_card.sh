#!/usr/bin/env bash
# A second start beside a Tarnwick held up by a read of its card that hangs in the kernel (a card
# or reader that stopped answering, here a FUSE card whose reads never return). Stopped while the
# read hangs, the first answers no one; quit while it hangs, its own code ends, but the system
# cannot let the process go until the read returns, and the process keeps the data folder's lock
# and the socket second starts ask at, which nobody answers any more. A second `tarnwick --serve`,
# and a second start of the window, end within a bound with status 1 and one sentence that says
# what to do, even once earlier second starts that gave up have filled the socket's queue; they
# add nothing to the folder. Once the card is unplugged the first ends, and the next start takes
# the folder.
# Usage: serve_second_app_hung_card.sh <tarnwick executable>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1")
skip() {
  echo "skipped: $1"
  if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then printf '%s\t%s\n' "$(basename "$0")" "$1" >>"$TARNWICK_SKIP_REPORT"; fi
  exit 77
}
[ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "no /dev/fuse to serve a card through"
[ -e /usr/lib/python3/dist-packages/fusepy.py ] || skip "python3-fusepy is not installed (tools/install.sh)"
# The card is mounted in a mount namespace of this test's own, so the machine's table never sees it,
# and the machine's own cards are covered in it.
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] || exec /usr/bin/python3 "$here/../testing/own_mounts.py" --private --report-skip -- "$0" "$@"

. "$here/serving.sh"
serving_home KILL
data=$home/data/com.plumeris.ingest
card=$home/reader/EOS_R5
faults=$home/card-faults.json
server=
# The card goes first: until its read returns the first cannot end, and the wait for it would
# last for good.
unplug() {
  [ -n "$server" ] || return 0
  umount -l "$card" 2>/dev/null || true
  kill -KILL "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}
trap 'status=$?; unplug; serving_exit $status' EXIT
run() {  # run OUT ERR ARGS...: the program on $home's folders
  local out=$1 err=$2
  shift 2
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    ASAN_OPTIONS=detect_leaks=0 exec "$exe" "$@" >"$out" 2>"$err"
}
# second NAME DISPLAY ARGS...: a second start with ARGS, under a display of its own when DISPLAY
# is "display", its standard output and error in $home/NAME.out and .err; sets $status and
# $took (seconds); $status is 124 or 137 when it had not ended after 90 s.
second() {
  local name=$1 display=() started
  [ "$2" != display ] || display=("$here/../window/with_display.sh")
  shift 2
  started=$SECONDS
  status=0
  # Killed 5 s after the time is up: a start that blocks the stop signals while it waits for the
  # first would let a plain timeout wait on for good.
  timeout -k 5 90 "${display[@]}" bash -c "$(declare -f run); home='$home' exe='$exe'; run '$home/$name.out' '$home/$name.err' $*" ||
    status=$?
  took=$((SECONDS - started))
  echo "$name: status $status after $took s"
}
ended() {  # ended WHAT: fails the test unless the last second start ended by itself
  [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || { echo "$1 had not ended after 90 s"; exit 1; }
}

mkdir -p "$home/card-files/DCIM/100EOSR5" "$card"
head -c 6000000 /dev/urandom >"$home/card-files/DCIM/100EOSR5/IMG_0001.CR3"
echo '{"stall_read": {"name": "IMG_0001.CR3"}}' >"$faults"
/usr/bin/python3 "$here/../mounts/fault_fs.py" "$home/card-files" "$card" --control "$faults" --direct-io \
  2>"$home/fault_fs.err" &
server=$!
for _ in $(seq 1 100); do mountpoint -q "$card" && break; sleep 0.1; done
mountpoint -q "$card" || { cat "$home/fault_fs.err"; echo "the card was not mounted"; exit 1; }

start_serving "$home/out" "$home/err" run "$home/out" "$home/err" --serve --test-hooks --removable-mount "$card"
serving_address "$home/out"
first=$pid
# The card's speed test reads the card, and its read hangs; the quit then waits for it in vain.
curl -sS --max-time 120 -o /dev/null -X POST -H "X-Tarnwick-Token: $token" -H 'Content-Type: application/json' \
  --data "{\"path\": \"$card\"}" "$base/ipc/source_speed" 2>/dev/null &
for _ in $(seq 1 300); do [ -e "$faults.stalled" ] && break; sleep 0.1; done
[ -e "$faults.stalled" ] || { echo "no read of the card began to hang"; exit 1; }

# The toolkit a start of the window loads keeps caches of its own beside Tarnwick's.
tarnwick_files() { ls -A "$data" "$home/cache/com.plumeris.ingest" | sort; }
before=$(tarnwick_files)

# Stopped while its read hangs, the first answers no one, and a thread of it waits on the card.
kill -STOP "$first"
second stopped "" --serve --test-hooks
kill -CONT "$first"
ended "the second --serve beside a stopped first"
expect "the second --serve's status beside a stopped first" "$status" 1
expect "what the second --serve says beside a stopped first" "$(cat "$home/stopped.err")" \
  "Tarnwick: already running for this account (process $first) but not answering, likely waiting for a card or \
drive that stopped answering; unplug that card or its reader, or that drive, or quit the other Tarnwick, then start \
Tarnwick again."

kill -TERM "$first"
for _ in $(seq 1 200); do grep -q "the shutdown took longer than" "$home/err" && break; sleep 0.1; done
grep -q "the shutdown took longer than" "$home/err" || { echo "the first did not end its own code after the quit"; exit 1; }
# Its main thread gone, the process waits for the thread the card's read holds in the kernel.
leader_state() { sed -E 's/.*\) (.) .*/\1/' "/proc/$first/stat" 2>/dev/null || true; }
for _ in $(seq 1 100); do [ "$(leader_state)" != Z ] || break; sleep 0.1; done
[ "$(leader_state)" = Z ] || { echo "the first's main thread did not end (state '$(leader_state)')"; exit 1; }
[ "$(ls "/proc/$first/task" | wc -l)" -gt 1 ] || { echo "the first ended whole: the test shows nothing"; exit 1; }

stuck="Tarnwick: already running for this account (process $first) but not answering: it is closing but stays held \
by a card or drive that stopped answering; unplug that card or its reader, or that drive, then start Tarnwick again."
second serve "" --serve --test-hooks
ended "the second --serve"
expect "the second --serve's status" "$status" 1
expect "what the second --serve says" "$(cat "$home/serve.err")" "$stuck"
! grep -q "Tarnwick is serving" "$home/serve.out" || { echo "the second start served"; exit 1; }

if command -v Xvfb >/dev/null; then
  second window display
  ended "the second start of the window"
  expect "the window start's status" "$status" 1
  expect "what the window start says" "$(tail -n 1 "$home/window.err")" "$stuck"
else
  echo "Xvfb is not installed: no second start of the window was tried"
  if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then
    printf '%s\t%s\n' "$(basename "$0"), its start of the window" "Xvfb is not installed" >>"$TARNWICK_SKIP_REPORT"
  fi
fi

# The second starts that gave up before left their questions in the socket's queue, which nobody
# takes any more: it is full.
/usr/bin/python3 - "$data/tarnwick.socket" <<'EOF'
import socket, sys
held = []
for _ in range(256):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(sys.argv[1])
    except BlockingIOError:
        sys.exit(0)
    held.append(s)
sys.exit("the queue of the first's socket never filled")
EOF
second full "" --serve --test-hooks
ended "a second --serve beside a full queue"
expect "the second --serve's status beside a full queue" "$status" 1
expect "what the second --serve says beside a full queue" "$(cat "$home/full.err")" "$stuck"
[ "$took" -le 30 ] || { echo "a second --serve beside a full queue took $took s"; exit 1; }

after=$(tarnwick_files)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); echo "a second start changed the data folder"; exit 1; }

# Unplugged, the card fails the read that hung: the first ends, and the next start is the one.
unplug
for _ in $(seq 1 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$first" 2>/dev/null || { echo "the first did not end once the card was unplugged"; exit 1; }
wait "$first" || true
pid=
start_serving "$home/out" "$home/err" run "$home/out" "$home/err" --serve --test-hooks
serving_address "$home/out"
expect "the start after the card was unplugged" "$(call app_info '{}' | sed -n 1p)" "200"
echo "a second start beside a Tarnwick held by a hung card said what to do, within a bound, and touched nothing"
