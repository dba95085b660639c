// Commands of photo search, and the "search-status" event.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "app/dispatcher.h"
#include "search/search_db.h"
#include "search/status.h"
#include "search/worker.h"

namespace tarnwick {

std::span<const CommandSpec> search_commands();

// The shared search state, or "Photo search is unavailable: " and the reason search.db could
// not be opened at start-up: what every search command but search_status answers then.
Result<std::shared_ptr<SearchState>> search_or_unavailable(AppState& state);

// The status as search_status answers it: the snapshot when photo search started, otherwise
// the failed model state that carries the start-up reason (never an error then).
Result<SearchStatus> read_search_status(const std::variant<std::shared_ptr<SearchState>, std::string>& search);

// The search_status command: read_search_status on the blocking pool, as JSON. When the read
// fails on a search.db that SQLite reports as damaged, the index is rebuilt
// (rebuild_damaged_index) and an index pass started: the answer is the new status, with the
// notice that says so.
Result<Json> search_status(AppState& state, platform::AppHandle& handle);

// What an index worker started by a command reaches: the door's events and the job registry.
// Both outlive the worker, as the application waits for its workers before it goes.
SearchIndexHost search_index_host(AppState& state, platform::AppHandle& handle);

// Adds a folder to search (its canonical path), answers the status with it and starts an index
// pass; refusals are the folder's sentences, and no pass starts then.
Result<Json> search_add_folder(AppState& state, platform::AppHandle& handle, std::string path);
// Stops searching a folder: its rows, thumbnails and the cached vectors go; answers the status.
Result<Json> search_remove_folder(AppState& state, std::int64_t id);
// Starts a pass that first retries every photo that failed; answers at once.
Result<void> search_reindex(AppState& state, platform::AppHandle& handle);
// Raises the cancel flag that the index pass and the model download check; answers at once.
Result<void> search_cancel(AppState& state);
// search_photos: the folder photos' hits for the query, as a JSON array. A body that fails
// unexpectedly answers "Search crashed: " and the failure.
Result<Json> search_photos(AppState& state, std::string query);
// search_selects: every job's selects hits; search_job_selects: the file ids of one job's
// selects hits, in rank order. A body that fails unexpectedly answers "Selects search crashed: ".
Result<Json> search_selects(AppState& state, std::string query);
Result<Json> search_job_selects(AppState& state, std::string job_id, std::string query);
// search_open and search_reveal: a hit's file opened with its application, or shown in its
// folder. The path comes from the index by the hit's id; the opener's refusal is answered as
// "Couldn't open the photo: {}" or "Couldn't show the photo in its folder: {}".
Result<void> search_open(AppState& state, std::int64_t id);
Result<void> search_reveal(AppState& state, std::int64_t id);
// The search_download_model command: download_search_model on this command's thread (hashing on
// the blocking pool). Answers null once the model is complete, else the download's sentence.
Result<Json> search_download_model(AppState& state, platform::AppHandle& handle);

// Sends the record as "search-status". Delivery is the shell's; nothing comes back.
void emit_search_status(platform::AppHandle& handle, const SearchStatus& status);

}  // namespace tarnwick
