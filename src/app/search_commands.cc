#include "app/search_commands.h"

#include <fmt/format.h>

#include <exception>

#include "models/manager.h"
#include "search/download.h"

namespace tarnwick {

Result<std::shared_ptr<SearchState>> search_or_unavailable(AppState& state) {
  if (const auto* reason = std::get_if<std::string>(&state.search)) {
    return fail(AppError::msg(fmt::format("Photo search is unavailable: {}", *reason)));
  }
  return std::get<std::shared_ptr<SearchState>>(state.search);
}

Result<SearchStatus> read_search_status(const std::variant<std::shared_ptr<SearchState>, std::string>& search) {
  if (const auto* reason = std::get_if<std::string>(&search)) return unavailable_search_status(*reason);
  return search_status_snapshot(*std::get<std::shared_ptr<SearchState>>(search));
}

Result<Json> search_status(AppState& state) {
  auto search = state.search;  // the shared state lives on while the pool works on it
  try {
    auto status = state.blocking->submit([search] { return read_search_status(search); }).get();
    if (!status) return fail(status.error());
    return search_status_json(*status);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Search status crashed: {}", e.what())));
  }
}

void emit_search_status(platform::AppHandle& handle, const SearchStatus& status) {
  try {
    handle.emit("search-status", search_status_json(status));
  } catch (const std::exception&) {
    // An event that cannot be built or sent is dropped; the next one carries the state.
  }
}

Result<Json> search_download_model(AppState& state, platform::AppHandle& handle) {
  SearchModelDownload with{&handle, models::download_settings_from_environment(), &clock_of(state),
                           state.blocking.get()};
  try {
    if (auto done = download_search_model(state.search, with); !done) return fail(done.error());
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Search model download crashed: {}", e.what())));
  }
  return Json(nullptr);
}

namespace {

constexpr CommandSpec kSearchCommands[] = {
    command<&search_status>("search_status", Mode::Async),
    command<&search_download_model>("search_download_model", Mode::Async),
};

}  // namespace

std::span<const CommandSpec> search_commands() { return kSearchCommands; }

}  // namespace tarnwick
