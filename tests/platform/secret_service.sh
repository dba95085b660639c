#!/usr/bin/env bash
# Runs the Secret Service tests of the platform test program against a real GNOME Keyring on a
# message bus of its own, with a throw-away home folder, so no keyring of the person running the
# tests is seen or touched. Usage: secret_service.sh <test_platform executable>
set -euo pipefail
exe=$1
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed, so no private Secret Service can be started"
    exit 77
  fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
# The login keyring is made and unlocked with the password read from standard input. An empty
# password would leave the daemon asking for one through a prompt that cannot be shown here.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" TARNWICK_TEST_KEYRING=1 \
  dbus-run-session -- sh -c '
    printf "%s" tarnwick-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77
    exec "$0" --gtest_filter="SecretService.*" 2>&1' "$exe"
