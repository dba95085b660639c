# Sourced by the script tests that start `tarnwick --serve`, after their `set -euo pipefail`.
#
# serving_home SIGNAL: makes the run's home folder in $home and leaves $pid empty for the program
# the script starts; when the script exits, that program (if any) gets SIGNAL and is waited for,
# and the folder is removed. From then on no failure is silent: a command that fails the script
# names itself, its status, its line and the functions it was called from (an ERR trap, which
# functions inherit; command substitutions stop at their first failure as the script does), and
# a script that ends with a failure shows the end of the program's standard error ($home/err)
# before the folder goes.
#
# The script's program sees none of the machine's cards: on being sourced this starts the script
# again in a mount namespace of its own in which they are covered (tests/testing/own_mounts.py).
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] ||
  exec /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../testing/own_mounts.py" --report-skip -- "$0" "$@"

serving_home() {
  home=$(mktemp -d)
  pid=
  serving_signal=$1
  set -o errtrace
  shopt -s inherit_errexit
  trap 'serving_failed $? "$BASH_COMMAND" $LINENO' ERR
  trap 'serving_exit $?' EXIT
}

serving_failed() {  # the ERR trap: STATUS COMMAND LINE
  local status=$1 command=$2 line=$3 i where=""
  # Inside a command substitution the command named would be the last of a pipeline, whichever
  # part failed; the line that holds the substitution says it once the substitution has ended
  # (an assignment fails with it, and `expect` names what it got), and `call` says why it failed.
  [ "$BASH_SUBSHELL" -eq 0 ] || return 0
  # FUNCNAME[0] is this function; from 1 on, the function that failed and its callers.
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
    where+=", in ${FUNCNAME[$i]} called at line ${BASH_LINENO[$i]}"
  done
  echo "${0##*/}: line $line$where: this failed with status $status: $command" >&2
}

serving_exit() {  # the EXIT trap: STATUS
  local status=$1
  if [ -n "$pid" ]; then
    kill -"$serving_signal" "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -s "$home/err" ]; then
    echo "${0##*/}: the end of the program's standard error:" >&2
    tail -n 40 "$home/err" >&2
  fi
  rm -rf "$home"
}

# wait_for_serving PID OUT ERR: waits up to a minute for the program's "Tarnwick is serving" line
# in OUT; fails the test, showing ERR, when the program ends first or never prints it. OUT must
# hold nothing of an earlier start (start_serving empties it).
wait_for_serving() {
  local pid=$1 out=$2 err=$3
  for _ in $(seq 1 600); do
    grep -q "Tarnwick is serving" "$out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$err"; echo "tarnwick --serve ended early"; exit 1; }
    sleep 0.1
  done
  cat "$err"
  echo "no serving line after a minute"
  exit 1
}

# start_serving OUT ERR COMMAND [ARGS...]: starts COMMAND in the background with its standard
# output in OUT and its standard error in ERR, puts its process id in $pid, and waits for its
# serving line (wait_for_serving). Both files are emptied first, here: on a loaded machine the
# first look at OUT can come before the background start has opened (and so emptied) it, and the
# line an earlier start left there would be taken for this one's, with that start's address.
start_serving() {
  local out=$1 err=$2
  shift 2
  : >"$out"
  : >"$err"
  "$@" >"$out" 2>"$err" &
  pid=$!
  wait_for_serving "$pid" "$out" "$err"
}

# serving_address OUT: sets $base (http://127.0.0.1:PORT) and $token from the serving line in OUT.
serving_address() {
  local line
  line=$(grep -m 1 "Tarnwick is serving" "$1") || { echo "no serving line in $1"; exit 1; }
  base=$(sed -E 's|.*(http://127\.0\.0\.1:[0-9]+)/.*|\1|' <<<"$line")
  token=${line##*#token=}
}

# call COMMAND JSON: calls the command through the door at $base with $token and prints the
# answer's HTTP status and its body on one line each. A call that gets no answer (nothing
# listens, the connection breaks, a minute passes) prints what curl said and fails.
call() {
  local code
  rm -f "$home/body"
  if ! code=$(curl -sS --max-time 60 -o "$home/body" -w '%{http_code}' -X POST -H "X-Tarnwick-Token: $token" \
    -H 'Content-Type: application/json' --data "$2" "$base/ipc/$1" 2>"$home/curl-err"); then
    echo "call $1 $2: no answer from $base: $(cat "$home/curl-err")" >&2
    return 1
  fi
  echo "$code"
  cat "$home/body"
  echo
}

# expect WHAT ACTUAL WANTED: fails the test, naming WHAT, unless ACTUAL is WANTED.
expect() {
  if [ "$2" != "$3" ]; then
    printf '%s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"
    exit 1
  fi
}
