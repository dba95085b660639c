#!/usr/bin/env bash
# A damaged ingest.db or search.db no longer keeps Tarnwick from working. Each case makes the real
# file with `tarnwick --serve` (automatic updates turned off and culling turned on by default),
# damages it as a disk or a crash would, and starts the program again:
# - ingest.db truncated, overwritten (not a database any more, with -wal and -shm beside it),
#   emptied, or with a damaged page (the jobs table's): the program serves, the damaged file is
#   kept beside it as ingest-damaged-<date and time>.db with its -wal and -shm, a new job history
#   answers, the settings come with it when the old file still gives them, and app_info's
#   startNotice says what happened, what of the settings couldn't be kept and names the kept file;
# - ingest.db with a damaged page that start-up never reads (the files table's key): the program
#   serves, the History panel's read says in one sentence that the job history is damaged and
#   will be set aside, and the next start sets it aside as above, the settings with it;
# - ingest.db that can't be opened for another reason (a folder in its place) is no damaged file:
#   the program ends with a sentence naming the file, and nothing is renamed;
# - search.db with a damaged page (an index of the photos table): search_status answers the new
#   index's status with the searched folder in it and the notice that the index was rebuilt, and
#   the damaged file is kept beside it; an emptied search.db is kept beside it too, and the notice
#   asks for the folders again.
# Usage: serve_damaged_store.sh <tarnwick executable>
set -euo pipefail
. "$(dirname "$0")/serving.sh"
exe=$1
serving_home TERM
data=$home/data/com.plumeris.ingest

start() {  # starts the program in $home and sets base and token
  start_serving "$home/out" "$home/err" env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_CONFIG_HOME="$home/config" ASAN_OPTIONS=detect_leaks=0 "$exe" --serve --test-hooks
  serving_address "$home/out"
}
stop() {
  kill "$pid"
  wait "$pid" || true
  pid=
}
page_of() {  # page_of FILE NAME: the root page of a table or index
  sqlite3 "$1" "SELECT rootpage FROM sqlite_master WHERE name = '$2'"
}
spoil_page() {  # spoil_page FILE PAGE: fills one 4096-byte page with 0xff bytes
  head -c 4096 /dev/zero | tr '\0' '\377' | dd of="$1" bs=4096 seek=$(($2 - 1)) conv=notrunc status=none
}
fresh_store() {  # a new data folder with the program's own ingest.db, closed and checkpointed
  rm -rf "$home/data" "$home/cache"
  start
  expect "automatic updates turned off" "$(call set_auto_update '{"enabled":false}' | sed -n 1p)" "200"
  expect "culling turned on" "$(call set_cull_default '{"enabled":true}' | sed -n 1p)" "200"
  stop
  sqlite3 "$data/ingest.db" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
  rm -f "$data/ingest.db-wal" "$data/ingest.db-shm"
}
# What the notice says of the settings, when they were kept and when they couldn't be read.
settings_kept="jobs run before now aren't listed, but your settings were kept"
settings_lost="jobs run before now aren't listed and your settings couldn't be kept, so check them and sign in again if you need to"
check_set_aside() {  # check_set_aside CASE LOST: the program serves a new store, says so, kept the old
  local what=$1 lost=$2
  start
  expect "$what: the new job history" "$(call job_history '{}')" "200
[]"
  local kept
  kept=$(ls "$data" | grep -E '^ingest-damaged-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z\.db$') ||
    { ls -la "$data"; echo "$what: no damaged ingest.db kept beside the new one"; exit 1; }
  cmp -s "$data/$kept" "$home/damaged" || { echo "$what: the kept file isn't the damaged one"; exit 1; }
  local notice
  notice=$(call app_info '{}' | sed -n 2p | jq -r .startNotice)
  expect "$what: the page is told" "$notice" "The job history was damaged and couldn't be read, so Tarnwick started a new one: $lost. The damaged file is kept as $data/$kept."
  # Kept, the user's choices hold; lost, the defaults are back, as the notice says.
  local auto_update=true cull=false
  if [ "$lost" = "$settings_kept" ]; then auto_update=false cull=true; fi
  expect "$what: automatic updates" "$(call app_info '{}' | sed -n 2p | jq -c .autoUpdate)" "$auto_update"
  expect "$what: culling by default" "$(call cull_default '{}' | sed -n 2p)" "$cull"
  grep -q "the job history $data/ingest.db was damaged" "$home/err" || { cat "$home/err"; echo "$what: nothing on standard error"; exit 1; }
  stop
  # The next start has nothing more to say.
  start
  expect "$what: the start after" "$(call app_info '{}' | sed -n 2p | jq -c .startNotice)" "null"
  stop
}

# Truncated: the file ends after its first two pages.
fresh_store
truncate -s 8192 "$data/ingest.db"
cp "$data/ingest.db" "$home/damaged"
check_set_aside "truncated" "$settings_lost"

# Overwritten: the first page is no database header any more; the -wal and -shm go with it.
fresh_store
spoil_page "$data/ingest.db" 1
cp "$data/ingest.db" "$home/damaged"
printf 'wal of the damaged file' >"$data/ingest.db-wal"
printf 'shm of the damaged file' >"$data/ingest.db-shm"
check_set_aside "overwritten" "$settings_lost"
kept=$(ls "$data" | grep -E '^ingest-damaged-.*\.db$')
expect "overwritten: its -wal went with it" "$(cat "$data/$kept-wal")" "wal of the damaged file"
# SQLite writes the shared memory file anew from the log: only its name is the damaged file's.
[ -f "$data/$kept-shm" ] || { ls -la "$data"; echo "overwritten: its -shm didn't go with it"; exit 1; }

# A damaged page: the jobs table's, which start-up reads to stop the jobs left running.
fresh_store
spoil_page "$data/ingest.db" "$(page_of "$data/ingest.db" jobs)"
cp "$data/ingest.db" "$home/damaged"
check_set_aside "a damaged page" "$settings_kept"

# Emptied: SQLite would take it for a new database; the log it lost its pages to goes with it.
fresh_store
: >"$data/ingest.db"
cp "$data/ingest.db" "$home/damaged"
printf 'wal of the emptied file' >"$data/ingest.db-wal"
check_set_aside "emptied" "$settings_lost"
kept=$(ls "$data" | grep -E '^ingest-damaged-.*\.db$')
expect "emptied: its -wal went with it" "$(cat "$data/$kept-wal")" "wal of the emptied file"

# A damaged page that start-up never reads: the key of the files table of a finished job, which
# the History panel reads while the program runs.
fresh_store
sqlite3 "$data/ingest.db" "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id,
  gallery_title, status, preview_long_edge, preview_quality) VALUES ('job-1', '2025-06-14T10:00:00Z', '/media/card',
  'EOS R5', 'Wedding', '', '', 'complete', 2048, 85);
  INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status)
  VALUES ('job-1', 1, 'DCIM/IMG_0001.JPG', 1000, 'jpeg', 'done', 'n/a');
  PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
rm -f "$data/ingest.db-wal" "$data/ingest.db-shm"
spoil_page "$data/ingest.db" "$(page_of "$data/ingest.db" sqlite_autoindex_files_1)"
cp "$data/ingest.db" "$home/damaged"
start
expect "met while running: the start says nothing" "$(call app_info '{}' | sed -n 2p | jq -c .startNotice)" "null"
answer=$(call job_history '{}')
expect "met while running: the History panel" "$(sed -n 1p <<<"$answer") $(sed -n 2p <<<"$answer" | jq -r .error)" \
  "400 The job history is damaged: Tarnwick will set it aside and start a new one when it next starts."
stop
! ls "$data" | grep -q '^ingest-damaged-' || { ls -la "$data"; echo "met while running: set aside before the next start"; exit 1; }
check_set_aside "met while running" "$settings_kept"

# Not damaged but not openable either: the program ends naming the file and renames nothing.
rm -rf "$home/data" "$home/cache"
mkdir -p "$data/ingest.db"
status=0
HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
  ASAN_OPTIONS=detect_leaks=0 timeout 60 "$exe" --serve --test-hooks >"$home/out" 2>"$home/err" || status=$?
[ "$status" -ne 0 ] || { echo "a folder in place of ingest.db: the program started"; exit 1; }
grep -q "Tarnwick: Couldn't open the job history $data/ingest.db: " "$home/err" ||
  { cat "$home/err"; echo "a folder in place of ingest.db: no sentence naming the file"; exit 1; }
[ -d "$data/ingest.db" ] && ! ls "$data" | grep -q damaged || { ls -la "$data"; echo "a folder in place of ingest.db was moved"; exit 1; }

# search.db with a damaged page of an index of its photos: the status reads it.
rm -rf "$home/data" "$home/cache"
mkdir -p "$home/photos"
start
expect "the folder added" "$(call search_add_folder "{\"path\":\"$home/photos\"}" | sed -n 1p)" "200"
stop
sqlite3 "$data/search.db" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
rm -f "$data/search.db-wal" "$data/search.db-shm"
spoil_page "$data/search.db" "$(page_of "$data/search.db" photos_folder)"
start
answer=$(call search_status '{}')
expect "search_status on a damaged search.db" "$(sed -n 1p <<<"$answer")" "200"
kept=$(ls "$data" | grep -E '^search-damaged-[0-9T-]+Z\.db$') || { ls -la "$data"; echo "no damaged search.db kept"; exit 1; }
expect "the rebuilt index's folders" "$(sed -n 2p <<<"$answer" | jq -c '[.folders[] | .path]')" "[\"$home/photos\"]"
expect "the search notice" "$(sed -n 2p <<<"$answer" | jq -r .notice)" "The search index was damaged and had to be rebuilt: your folders' photos are indexed again. The damaged file is kept as $data/$kept."
expect "the next status" "$(call search_status '{}' | sed -n 1p)" "200"
stop

# search.db emptied: SQLite would take it for a new index; it is set aside, and the status asks
# for the folders it lost.
rm -f "$data"/search-damaged-*
: >"$data/search.db"
rm -f "$data/search.db-wal" "$data/search.db-shm"
start
answer=$(call search_status '{}')
expect "search_status on an emptied search.db" "$(sed -n 1p <<<"$answer")" "200"
kept=$(ls "$data" | grep -E '^search-damaged-[0-9T-]+Z\.db$') || { ls -la "$data"; echo "no emptied search.db kept"; exit 1; }
expect "the emptied index's folders" "$(sed -n 2p <<<"$answer" | jq -c '.folders')" "[]"
expect "the emptied index's notice" "$(sed -n 2p <<<"$answer" | jq -r .notice)" "The search index was damaged and had to be started again, and its folders couldn't be read from it: add your folders again. The damaged file is kept as $data/$kept."
stop
echo "damaged and emptied ingest.db and search.db files were set aside and replaced, and the page was told"
