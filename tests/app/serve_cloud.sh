#!/usr/bin/env bash
# Calls the cloud commands through `tarnwick --serve` over HTTP, as the page in a browser does:
# the connections list, an argument refusal, and a connect without a Plumeris sign-in.
# Usage: serve_cloud.sh <tarnwick executable>
set -euo pipefail
. "$(dirname "$0")/serving.sh"
exe=$1
serving_home TERM
# Dropbox is set up for this run only; Box and Google Drive are not.
start_serving "$home/out" "$home/err" env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  TARNWICK_DROPBOX_CLIENT_ID=abcdefghij12345 TARNWICK_BOX_CLIENT_ID= TARNWICK_GDRIVE_CLIENT_ID= \
  ASAN_OPTIONS=detect_leaks=0 "$exe" --serve --test-hooks
serving_address "$home/out"

expect "cloud_connections" "$(call cloud_connections '{}')" "200
[{\"provider\":\"dropbox\",\"name\":\"Dropbox\",\"available\":true,\"connected\":false,\"account\":null,\"connectedAt\":null},{\"provider\":\"box\",\"name\":\"Box\",\"available\":false,\"connected\":false,\"account\":null,\"connectedAt\":null},{\"provider\":\"googleDrive\",\"name\":\"Google Drive\",\"available\":false,\"connected\":false,\"account\":null,\"connectedAt\":null}]"
expect "an unknown provider" "$(call cloud_connect '{"provider":"onedrive"}')" "400
{\"error\":\"invalid args \`provider\` for command \`cloud_connect\`: unknown variant \`onedrive\`, expected one of \`dropbox\`, \`box\`, \`googleDrive\`\"}"
expect "a connect without a Plumeris sign-in" "$(call cloud_connect '{"provider":"dropbox"}')" "400
{\"error\":\"Sign in to Plumeris first: connections belong to your Plumeris account.\"}"
expect "the cancel with nothing waiting" "$(call cloud_cancel_connect '{}')" "200
null"
echo "the cloud commands answered over HTTP as expected"
