// Commands of photo search, and the "search-status" event.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>

#include "app/dispatcher.h"
#include "search/search_db.h"
#include "search/status.h"

namespace tarnwick {

std::span<const CommandSpec> search_commands();

// The shared search state, or "Photo search is unavailable: " and the reason search.db could
// not be opened at start-up: what every search command but search_status answers then.
Result<std::shared_ptr<SearchState>> search_or_unavailable(AppState& state);

// The status as search_status answers it: the snapshot when photo search started, otherwise
// the failed model state that carries the start-up reason (never an error then).
Result<SearchStatus> read_search_status(const std::variant<std::shared_ptr<SearchState>, std::string>& search);

// The search_status command: read_search_status on the blocking pool, as JSON.
Result<Json> search_status(AppState& state);

// The search_download_model command: download_search_model on this command's thread (hashing on
// the blocking pool). Answers null once the model is complete, else the download's sentence.
Result<Json> search_download_model(AppState& state, platform::AppHandle& handle);

// Sends the record as "search-status". Delivery is the shell's; nothing comes back.
void emit_search_status(platform::AppHandle& handle, const SearchStatus& status);

}  // namespace tarnwick
