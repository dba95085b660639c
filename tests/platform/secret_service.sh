#!/usr/bin/env bash
# Runs the Secret Service tests of the platform test program against a real GNOME Keyring on a
# message bus of its own, with a throw-away home folder, so no keyring of the person running the
# tests is seen or touched. Usage: secret_service.sh <test_platform executable> [login|no-login]
# "login" (the default) makes and unlocks a login keyring, as a desktop's log-in does; "no-login"
# starts the daemon with no keyring at all, as on a desktop whose keyring PAM module never ran.
set -euo pipefail
exe=$1
keyrings=${2:-login}
case $keyrings in
  login) tests="SecretService.*" ;;
  no-login) tests="SecretServiceWithoutKeyring.*" ;;
  *) echo "unknown keyring set-up: $keyrings" >&2; exit 2 ;;
esac
# A skip says why, here and in the list that tools/test prints at the end.
skip() {
  echo "skipped: $1"
  if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then printf '%s\t%s\n' "$(basename "$0")" "$1" >>"$TARNWICK_SKIP_REPORT"; fi
  exit 77
}
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || skip "$tool is not installed, so no private Secret Service can be started"
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
# The login keyring is made and unlocked with the password read from standard input. An empty
# password would leave the daemon asking for one through a prompt that cannot be shown here.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" TARNWICK_TEST_KEYRING=$keyrings \
  dbus-run-session -- sh -c '
    if [ "$TARNWICK_TEST_KEYRING" = login ]; then
      printf "%s" tarnwick-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    else
      gnome-keyring-daemon --start --components=secrets >/dev/null
    fi
    if [ $? -ne 0 ]; then
      reason="gnome-keyring-daemon did not start on the private bus"
      echo "skipped: $reason"
      if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then printf "secret_service.sh\t%s\n" "$reason" >>"$TARNWICK_SKIP_REPORT"; fi
      exit 77
    fi
    exec "$0" --gtest_filter="$1" 2>&1' "$exe" "$tests"
