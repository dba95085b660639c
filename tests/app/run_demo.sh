#!/usr/bin/env bash
# tools/run_demo (what tools/start runs once the program is built), started twice as a person
# runs tools/start again: each start's app gets that start's stand-ins (their addresses as the
# app's own environment shows them, and the app's serving line after the stand-ins' lines), says
# nothing of the machinery (that goes to the logs it names), and serves on the port of the start
# before, where the last start's token is refused.
# Usage: run_demo.sh <repository> <build folder with tarnwick and the stand-ins>
set -euo pipefail
# The program sees none of the machine's cards: the test goes on in a mount namespace of its own
# in which they are covered (tests/testing/own_mounts.py).
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] || exec /usr/bin/python3 "$(dirname "$0")/../testing/own_mounts.py" --report-skip -- "$0" "$@"
repo=$1
build=$2
home=$(mktemp -d)
state=$home/demo
run=
app=
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; fi
  if [ -n "$run" ]; then wait "$run" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config
export ASAN_OPTIONS=detect_leaks=0
# The model host is left out (a catalogue of our own, which does not exist): it is not what this
# checks, and it takes the most time to start.
export TARNWICK_MODEL_CATALOGUE=$home/no-catalogue.json
unset DISPLAY WAYLAND_DISPLAY

env_of() {  # env_of PID NAME: the variable as the process was started with it
  tr '\0' '\n' <"/proc/$1/environ" | sed -n "s/^$2=//p"
}

start() {  # start N: tools/run_demo to its serving line; sets app, port, token
  local out=$home/out$1
  "$repo/tools/run_demo" "$build" "$state" >"$out" 2>"$home/err$1" &
  run=$!
  for _ in $(seq 1 900); do
    grep -q "Tarnwick is serving" "$out" 2>/dev/null && break
    kill -0 "$run" 2>/dev/null || { cat "$out" "$home/err$1"; echo "start $1: tools/run_demo ended early"; exit 1; }
    sleep 0.1
  done
  grep -q "Tarnwick is serving" "$out" || { cat "$out" "$home/err$1"; echo "start $1: no serving line"; exit 1; }
  app=$(pgrep -P "$run" -x tarnwick)
  local line
  line=$(grep "Tarnwick is serving" "$out")
  port=$(sed -E 's|.*http://127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")
  token=${line##*#token=}
  # The stand-ins of this start, as their own outputs name them.
  local cloud video
  cloud=$(head -n 1 "$state/cloud.out" | grep -o 'http://127\.0\.0\.1:[0-9]*')
  video=$(sed -n 's/^listening \([0-9]*\)$/127.0.0.1:\1/p' "$state/videos/host.out")
  [ "$(env_of "$app" TARNWICK_CLOUD_HOSTS)" = "$cloud" ] ||
    { echo "start $1: the app's cloud stand-in is $(env_of "$app" TARNWICK_CLOUD_HOSTS), this start's is $cloud"; exit 1; }
  [ "$(env_of "$app" TARNWICK_VIDEO_UPLOAD_HOST)" = "$video" ] ||
    { echo "start $1: the app's video host is $(env_of "$app" TARNWICK_VIDEO_UPLOAD_HOST), this start's is $video"; exit 1; }
  local stand serving
  # What the person reads names nothing of the machinery (the keyring's bus, certificates, the
  # libraries): those lines are in the logs the start names.
  if grep -Ei "secret service|session bus|certificate authorit|onnx" "$out" "$home/err$1"; then
    echo "start $1: the start's output speaks of the machinery"; exit 1
  fi
  grep -qxF "Tarnwick's own messages go to $state/tarnwick.log." "$out" || { cat "$out"; echo "start $1: the app's log is not named"; exit 1; }
  [ -f "$state/tarnwick.log" ] || { echo "start $1: the app has no log"; exit 1; }
  stand=$(grep -n "^Plumeris stand-in at" "$out" | cut -d: -f1)
  serving=$(grep -n "^Tarnwick is serving" "$out" | cut -d: -f1)
  [ -n "$stand" ] && [ "$stand" -lt "$serving" ] || { cat "$out"; echo "start $1: the app served before this start's stand-ins"; exit 1; }
}
stop() {
  kill "$app"
  wait "$run" || true
  app=
  run=
}

start 1
first_port=$port
first_token=$token
stop
start 2
[ "$port" = "$first_port" ] || { echo "the second start serves on $port, the first on $first_port"; exit 1; }
[ "$token" != "$first_token" ] || { echo "the second start kept the first one's token"; exit 1; }
refused=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Tarnwick-Token: $first_token" \
  -H 'Content-Type: application/json' --data '{}' "http://127.0.0.1:$port/ipc/app_info")
[ "$refused" = 401 ] || { echo "the first start's token got $refused from the second start"; exit 1; }
stop
start 3
[ "$port" = "$first_port" ] || { echo "the third start serves on $port"; exit 1; }
stop

# A start on a loaded machine: the stand-ins' processes open and write their output files late
# (strace holds each open of and write to them), after tools/demo_peers has begun to wait on those
# files, which still hold what the last start's stand-ins wrote. It still hands the app this
# start's addresses.
strace -qq -o /dev/null true || { echo "strace cannot trace processes on this machine"; exit 1; }
late_out=$home/late.out
rm -f "$state/env"
strace -f -qq -o /dev/null --seccomp-bpf -e trace=openat,write -e inject=openat,write:delay_enter=300000 \
  -P "$state/standin.out" -P "$state/cloud.out" "$repo/tools/demo_peers" "$build" "$state" >"$late_out" 2>&1 &
tracer=$!
for _ in $(seq 1 300); do
  [ -s "$state/env" ] && break
  kill -0 "$tracer" 2>/dev/null || { cat "$late_out"; echo "tools/demo_peers ended early when its stand-ins opened their outputs late"; exit 1; }
  sleep 0.1
done
[ -s "$state/env" ] || { cat "$late_out"; echo "tools/demo_peers wrote no environment when its stand-ins opened their outputs late"; exit 1; }
given_cloud=$(sed -n 's/^TARNWICK_CLOUD_HOSTS=//p' "$state/env")
running_cloud=$(head -n 1 "$state/cloud.out" | grep -o 'http://127\.0\.0\.1:[0-9]*')
pkill -TERM -P "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
[ "$given_cloud" = "$running_cloud" ] ||
  { echo "with late outputs the app was given the cloud stand-in $given_cloud, the running one is $running_cloud"; exit 1; }
echo "every start of tools/run_demo gave the app its own stand-ins, on the port of the start before"
