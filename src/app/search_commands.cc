#include "app/search_commands.h"

#include <fmt/format.h>

#include <exception>

#include "jobs/registry.h"
#include "search/folders.h"
#include "search/worker.h"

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

SearchIndexHost search_index_host(AppState& state, platform::AppHandle& handle) {
  return SearchIndexHost{&handle, [&state] { return jobs::any_job_active(state); }, state.clock};
}

Result<Json> search_add_folder(AppState& state, platform::AppHandle& handle, std::string path) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  try {
    auto status = state.blocking
                      ->submit([search = *search, path = std::move(path), &clock = clock_of(state)] {
                        return add_folder_to_search(*search, path, clock);
                      })
                      .get();
    if (!status) return fail(status.error());
    start_search_index(search_index_host(state, handle), *search, false);
    return search_status_json(*status);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Couldn't add the folder: {}", e.what())));
  }
}

Result<Json> search_remove_folder(AppState& state, std::int64_t id) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  try {
    auto status =
        state.blocking->submit([search = *search, id] { return remove_folder_from_search(*search, id); }).get();
    if (!status) return fail(status.error());
    return search_status_json(*status);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Couldn't remove the folder: {}", e.what())));
  }
}

Result<void> search_reindex(AppState& state, platform::AppHandle& handle) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  start_search_index(search_index_host(state, handle), *search, true);
  return {};
}

Result<void> search_cancel(AppState& state) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  (*search)->cancel.store(true);
  return {};
}

namespace {

constexpr CommandSpec kSearchCommands[] = {
    command<&search_status>("search_status", Mode::Async),
    command<&search_add_folder>("search_add_folder", Mode::Async, "path"),
    command<&search_remove_folder>("search_remove_folder", Mode::Async, "id"),
    command<&search_reindex>("search_reindex", Mode::Async),
    command<&search_cancel>("search_cancel", Mode::Async),
};

}  // namespace

std::span<const CommandSpec> search_commands() { return kSearchCommands; }

}  // namespace tarnwick
