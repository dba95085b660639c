// The index worker: keeps search.db in step with the searched folders and embeds every photo
// and select still waiting, on a thread of its own at background priority, giving way while an
// ingest job runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "platform/app_handle.h"
#include "search/embedder.h"
#include "search/search_db.h"
#include "util/clock.h"

namespace tarnwick {

// What a worker needs of the application: where "search-status" goes, and whether an ingest
// job runs (asked before every photo and every 500 ms while it waits). Both must outlive every
// worker: the application waits for its workers before it lets them go.
struct SearchIndexHost {
  platform::AppHandle* events = nullptr;
  std::function<bool()> job_active;
  // The waits while a job runs and the time per photo go through it; empty: the system's.
  const Clock* clock = nullptr;
  // The thread takes the lowest processor and disk priority, giving way to everything else the
  // user runs. Tests that wait for a worker on a machine busy with other tests turn it off: at
  // the lowest priority a pass of a second can take minutes there.
  bool background = true;
};

// Starts a worker thread ("search-indexer") that runs passes until no request is left. A start
// while a worker runs folds into one more pass of that worker. `retry` first clears the recorded
// failure of every photo and select so they are tried again. Returns at once.
//
// A worker drops the cached vectors, clears away stray thumbnails and reports its final state
// (idle or failed) while it still owns the loop, and only then lets go of it; a request that
// came meanwhile is served by the same worker with one more pass. So a newer worker never has a
// fresh thumbnail deleted under it nor its "scanning" overwritten by an older worker's "idle".
void start_search_index(const SearchIndexHost& host, std::shared_ptr<SearchState> search, bool retry);

// Waits until no worker thread of `search` is alive, or `limit` passed; true when none is.
bool wait_for_search_workers(SearchState& search, std::chrono::milliseconds limit);

// What the application's end does: no worker starts any more, the running ones stop at their
// next look (a check of the model's files at once), and this waits until every one has ended,
// so none outlives what it uses.
void stop_search_workers(SearchState& search);

// One photo file found by a folder scan, with the size and last-write time of its directory
// entry (never of a link's target).
struct ScannedPhoto {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // whole seconds since 1970 UTC; 0 for anything earlier
  bool operator==(const ScannedPhoto&) const = default;
};

// What a walk of one searched folder found. `complete` is false when a folder or an entry could
// not be read, and then no row of the folder may be deleted. Names that are not valid UTF-8 can
// be neither stored as text nor opened again from it: they are passed over and counted in
// `skipped_names` (a folder so named is not entered), which on its own leaves the walk complete.
struct FolderScan {
  std::vector<ScannedPhoto> photos;  // sorted by path bytes
  bool complete = true;
  std::uint64_t skipped_names = 0;
};

// Walks `folder` below its top: names beginning with ".", "System Volume Information" and
// "$RECYCLE.BIN" are not taken, nor symbolic links; files of kind jpeg or raw are kept. Opens
// no file. Nothing when the cancel flag of `search` was seen before a folder was listed.
std::optional<FolderScan> scan_folder(const std::filesystem::path& folder, SearchState& search);

// Brings the folder's photos rows in step with `scan` in one transaction on `conn`: new paths
// are inserted, rows whose size or time changed are reset to waiting, and, only after a
// complete scan, rows of files no longer found are deleted. Returns the deleted ids, whose
// thumbnails the caller deletes. A folder removed meanwhile is left alone (nothing comes back).
// On a failure the transaction is rolled back and nothing of the folder changes.
Result<std::vector<std::int64_t>> sync_folder_photos(db::Connection& conn, std::int64_t folder_id,
                                                     const FolderScan& scan);

// Deletes every file of the thumbnails folder that belongs to no row: "select-{id}.jpg" stays
// while `selects` has the id, "{id}.jpg" while `photos` has it. Skipped when the ids cannot be
// read or the folder cannot be listed.
void clean_search_thumbs(SearchState& search);

// "select-{id}.jpg" and "{id}.jpg" in the thumbnails folder.
std::filesystem::path select_thumb_path(const std::filesystem::path& thumbs_dir, std::int64_t id);
std::filesystem::path photo_thumb_path(const std::filesystem::path& thumbs_dir, std::int64_t id);

// A photos row's vector, writing its thumbnail "{id}.jpg"; embed_photo's outcome unchanged.
Result<std::vector<float>> embed_photo_row(const std::filesystem::path& thumbs_dir, std::int64_t id,
                                           SearchEmbedder& embedder, const std::filesystem::path& photo);

}  // namespace tarnwick
