#!/usr/bin/env bash
# Runs the Secret Service tests of the platform test program against a real GNOME Keyring on a
# message bus of its own, with a throw-away home folder, so no keyring of the person running the
# tests is seen or touched. Usage: secret_service.sh <test_platform executable>
set -euo pipefail
exe=$1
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
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" TARNWICK_TEST_KEYRING=1 \
  dbus-run-session -- sh -c '
    if ! printf "%s" tarnwick-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
      reason="gnome-keyring-daemon did not start on the private bus"
      echo "skipped: $reason"
      if [ -n "${TARNWICK_SKIP_REPORT:-}" ]; then printf "secret_service.sh\t%s\n" "$reason" >>"$TARNWICK_SKIP_REPORT"; fi
      exit 77
    fi
    exec "$0" --gtest_filter="SecretService.*" 2>&1' "$exe"
