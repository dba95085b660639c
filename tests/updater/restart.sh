#!/usr/bin/env bash
# The whole road of an update through the program itself, over HTTP as the page calls it: the
# application, installed in a temporary folder, finds a newer version on a stand-in feed (https
# with a certificate authority made for this run), downloads it, checks its minisign signature
# (a key pair made for this run with Debian's minisign), installs it and ends; its apply mode
# swaps the folders and starts the new version with the options the old one had. Before it, a
# version whose package the apply step refuses (a link in it): its install answers why, the
# application goes on running, and that package is not offered again.
# Usage: restart.sh <tarnwick executable> <source folder>
set -euo pipefail
# The program sees none of the machine's cards: the test goes on in a mount namespace of its own
# in which they are covered (tests/testing/own_mounts.py).
[ -n "${TARNWICK_OWN_MOUNTS:-}" ] || exec /usr/bin/python3 "$(dirname "$0")/../testing/own_mounts.py" --report-skip -- "$0" "$@"
exe=$1
src=$2
home=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "$*"; [ -f "$home/err" ] && cat "$home/err"; exit 1; }
wait_for() {  # wait_for SECONDS TEST...: true once the test holds
  local tries=$(($1 * 10)); shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The feed.
mkdir -p "$home/feed/ingest"
node "$src/tools/model_host.mjs" --folder "$home/feed" --certs "$home/certs" --port 0 >"$home/host" &
pids+=($!)
wait_for 60 grep -q "Model host at" "$home/host" || fail "the stand-in feed did not start"
feed=$(grep -o 'https://127\.0\.0\.1:[0-9]*' "$home/host" | head -n 1)

# The installed version: this build, in a folder of its own.
install=$home/opt/tarnwick
mkdir -p "$install"
ln "$exe" "$install/tarnwick" 2>/dev/null || cp "$exe" "$install/tarnwick"
echo 0.2.7 >"$install/VERSION"

# First a version the apply step refuses: a package with a link in it, signed for 9.9.8.
mkdir -p "$home/linked"
echo 9.9.8 >"$home/linked/VERSION"
ln -s /etc/passwd "$home/linked/tarnwick"
tar -czf "$home/feed/ingest/tarnwick-9.9.8.tar.gz" -C "$home/linked" .

# The next version: a program that writes down how it was started, signed for 9.9.9.
mkdir -p "$home/next"
cat >"$home/next/tarnwick" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$PWD" "\$@" >"$home/started.part" && mv "$home/started.part" "$home/started"
SCRIPT
chmod 755 "$home/next/tarnwick"
echo 9.9.9 >"$home/next/VERSION"
tar -czf "$home/feed/ingest/tarnwick-9.9.9.tar.gz" -C "$home/next" .
minisign -G -W -p "$home/release.pub" -s "$home/release.key" >/dev/null
offer() {  # offer VERSION: the feed offers that version's package, signed for it
  minisign -S -s "$home/release.key" -m "$home/feed/ingest/tarnwick-$1.tar.gz" -x "$home/package.minisig" \
    -t "version:$1" >/dev/null
  node -e '
    const fs = require("fs");
    const [feed, sig, out, version] = process.argv.slice(1);
    fs.writeFileSync(out, JSON.stringify({
      version,
      notes: "Faster card reads.",
      platforms: { "linux-x86_64": { url: `${feed}/ingest/tarnwick-${version}.tar.gz`, signature: fs.readFileSync(sig, "utf8") } },
    }));' "$feed" "$home/package.minisig" "$home/feed/ingest/latest.json" "$1"
}
offer 9.9.8

# The application, started from its install folder.
start_app() {
  # Emptied here, before the start: the redirection below happens in the background job, so the
  # wait could otherwise still read the last start's address and call a program that has ended.
  : >"$home/out"
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    TARNWICK_UPDATE_FEED="$feed/ingest/latest.json" TARNWICK_UPDATE_PUBLIC_KEY="$(cat "$home/release.pub")" \
    TARNWICK_UPDATE_CA="$home/certs/ca.pem" ASAN_OPTIONS=detect_leaks=0 \
    "$install/tarnwick" --serve --test-hooks >"$home/out" 2>"$home/err" &
  app=$!
  pids+=("$app")
  wait_for 120 grep -q "Tarnwick is serving" "$home/out" || fail "tarnwick --serve did not start"
  line=$(grep "Tarnwick is serving" "$home/out")
  base=$(sed -E 's|.*(http://127\.0\.0\.1:[0-9]+)/.*|\1|' <<<"$line")
  token=${line##*#token=}
}
start_app
call() {  # call COMMAND: prints the status and the body on one line each
  curl -s --max-time 60 -o "$home/body" -w '%{http_code}\n' -X POST -H "X-Tarnwick-Token: $token" \
    -H 'Content-Type: application/json' --data '{}' "$base/ipc/$1" || true
  cat "$home/body" 2>/dev/null || true; echo
}
expect() {  # expect WHAT ACTUAL WANTED
  if [ "$2" != "$3" ]; then printf '%s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"; cat "$home/err"; exit 1; fi
}

# The refused package: the install answers why, and the application goes on as it was.
expect "the check of 9.9.8" "$(call check_for_updates)" '200
{"state":"available","version":"9.9.8","notes":"Faster card reads."}'
expect "the download of 9.9.8" "$(call download_update)" '200
{"state":"ready","version":"9.9.8"}'
expect "the refused install" "$(call install_update)" '400
{"error":"The update could not be installed: the package holds a link (\"./tarnwick\")."}'
kill -0 "$app" 2>/dev/null || fail "the application ended for a package it refused"
# A package refused for what it holds is refused on every try: the status says why instead of
# "ready", nothing is left to install, and a check does not offer that package again.
expect "the application after the refusal" "$(call update_status)" '200
{"state":"failed","message":"The update could not be installed: the package holds a link (\"./tarnwick\")."}'
expect "what is left beside the install folder after the refusal" "$(ls "$home/opt")" "tarnwick"
expect "the version still installed" "$(cat "$install/VERSION")" "0.2.7"
expect "the refused install again" "$(call install_update)" '400
{"error":"Download the update first"}'
expect "a check after the refusal" "$(call check_for_updates)" '200
{"state":"failed","message":"The update could not be installed: the package holds a link (\"./tarnwick\")."}'

# The next start finds the good version.
kill "$app"
wait "$app" || true
offer 9.9.9
start_app
expect "the check" "$(call check_for_updates | sed -E 's/"checkedAt":"[^"]*"/"checkedAt":T/')" '200
{"state":"available","version":"9.9.9","notes":"Faster card reads."}'
expect "the download" "$(call download_update)" '200
{"state":"ready","version":"9.9.9"}'
# Installing ends the application, which may not get to answer.
call install_update >/dev/null
wait_for 60 bash -c "! kill -0 $app 2>/dev/null" || fail "the application did not end for the update"
wait_for 60 test -f "$home/started" || fail "the new version was not started"

expect "how the new version was started" "$(cat "$home/started")" "$install
--serve
--test-hooks"
expect "the installed version" "$(cat "$install/VERSION")" "9.9.9"
olds=("$home"/opt/tarnwick.old-*)
expect "the trees set aside" "${#olds[@]}" 1
expect "the old version kept for going back" "$(cat "${olds[0]}/VERSION")" "0.2.7"
expect "what is left beside the install folder" "$(ls "$home/opt" | sed -E 's/old-.*/old-STAMP/')" "tarnwick
tarnwick.old-STAMP"
echo "the application updated itself from the feed and started the new version"
