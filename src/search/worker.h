// The index worker: keeps search.db in step with the searched folders and embeds every photo
// and select still waiting, on a thread of its own at background priority, giving way while an
// ingest job runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/app_handle.h"
#include "search/search_db.h"

namespace tarnwick {

// What a worker needs of the application: where "search-status" goes, and whether an ingest
// job runs (asked before every photo and every 500 ms while it waits). Both must outlive every
// worker: the application waits for its workers before it lets them go.
struct SearchIndexHost {
  platform::AppHandle* events = nullptr;
  std::function<bool()> job_active;
};

// Starts a worker thread ("search-indexer") that runs passes until no request is left. A start
// while a worker runs folds into one more pass of that worker. `retry` first clears the recorded
// failure of every photo and select so they are tried again. Returns at once.
void start_search_index(const SearchIndexHost& host, std::shared_ptr<SearchState> search, bool retry);

// Waits until no worker thread of `search` is alive, or `limit` passed; true when none is.
bool wait_for_search_workers(SearchState& search, std::chrono::milliseconds limit);

}  // namespace tarnwick
