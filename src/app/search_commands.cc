/*
 * Runs the page's photo-search calls against one shared index state. state.search holds either
 * that state or the text saying why search is unavailable: commands such as search_photos turn the
 * text into an error, while search_status reports it as a status. Work that reads or changes the
 * index goes to the blocking pool with its own reference to the state, and the command waits for
 * the answer. Steps that leave something to index, such as an added folder, a rebuilt index or a
 * finished model download, start the indexer once they have succeeded.
 */
#include "app/search_commands.h"

#include <fmt/format.h>

#include <exception>
#include <string_view>

#include "db/damaged_file.h"
#include "search/queries.h"
#include "util/text.h"
#include "search/selects_search.h"

#include "jobs/registry.h"
#include "search/folders.h"
#include "search/worker.h"

#include "models/manager.h"
#include "search/download.h"

namespace tarnwick {

// The common first step of commands that need an open index. The returned pointer shares
// ownership, so tasks that copy it keep the index state alive while they run.
Result<std::shared_ptr<SearchState>> search_or_unavailable(AppState& state) {
  if (const auto* reason = std::get_if<std::string>(&state.search)) {
    return fail(AppError::msg(fmt::format("Photo search is unavailable: {}", *reason)));
  }
  return std::get<std::shared_ptr<SearchState>>(state.search);
}

// Unlike search_or_unavailable, a missing index is a successful answer here: the reason is put
// into the status, so the page can show it instead of getting a failed call.
Result<SearchStatus> read_search_status(const std::variant<std::shared_ptr<SearchState>, std::string>& search) {
  if (const auto* reason = std::get_if<std::string>(&search)) return unavailable_search_status(*reason);
  return search_status_snapshot(*std::get<std::shared_ptr<SearchState>>(search));
}

Result<Json> search_status(AppState& state, platform::AppHandle& handle) {
  auto search = state.search;  // the shared state lives on while the pool works on it
  try {
    // Written by the pool task through a reference and read after get() has returned, so the two
    // threads never touch it at the same time.
    bool rebuilt = false;
    auto status = state.blocking
                      ->submit([search, &rebuilt, &clock = clock_of(state)]() -> Result<SearchStatus> {
                        auto read = read_search_status(search);
                        const auto* open = std::get_if<std::shared_ptr<SearchState>>(&search);
                        // A good read, an unavailable search, or a failure that is not damage is
                        // answered as it stands. Only a failed read on an open index whose file is
                        // found damaged goes on to the rebuild.
                        if (read || !open || !db::file_is_damaged((*open)->file)) return read;
                        // A damaged page of search.db: the index starts again from the folders.
                        // A pass still at work holds photo ids of the old file; it stops first.
                        (*open)->cancel = true;
                        (void)wait_for_search_workers(**open, std::chrono::seconds(30));
                        if (auto r = rebuild_damaged_index(**open, now_rfc3339(clock)); !r) {
                          return fail(AppError::msg(fmt::format("The search index {} is damaged and couldn't be rebuilt: {}",
                                                                (*open)->file.string(), r.error().text())));
                        }
                        rebuilt = true;
                        // Read again after the rebuild, so that the answer describes the new index
                        // and not the failure that led to it.
                        return read_search_status(search);
                      })
                      .get();
    // Comes before the status check on purpose of order: a rebuilt index has to be filled again
    // even when the second status read failed.
    if (rebuilt) start_search_index(search_index_host(state, handle), std::get<std::shared_ptr<SearchState>>(search), false);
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

// The job check is a callback, so the indexer gets the current answer at each call and not the one
// from when it was started. It borrows the state, and the host holds a plain pointer to the
// handle, so both must outlive the indexing that uses them.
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
    // Reached only when the folder was added. The answer below is the status taken by
    // add_folder_to_search, before this start, so it does not show progress of the indexing begun
    // here.
    start_search_index(search_index_host(state, handle), *search, false);
    return search_status_json(*status);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Couldn't add the folder: {}", e.what())));
  }
}

// Removing a folder starts no indexing afterwards, unlike adding one; the answer is the status
// that the removal itself returned.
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
  // The only start in these commands that passes true; those after an added folder, a rebuild or a
  // download pass false.
  start_search_index(search_index_host(state, handle), *search, true);
  return {};
}

// Raises the same flag that search_status raises before a rebuild, and returns without waiting for
// a running pass to notice it. A success therefore means that the stop was asked for, not that the
// pass has ended.
Result<void> search_cancel(AppState& state) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  (*search)->cancel.store(true);
  return {};
}

namespace {

// Runs a search body on the blocking pool and waits for it. A body that throws, or that a
// shutting-down pool drops unrun, ends the command with `crash` and the failure's description.
template <class F>
auto on_search_pool(AppState& state, std::string_view crash, F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  try {
    // Both failures arrive here as exceptions: what the body threw is rethrown by get(), as is the
    // broken promise of a task dropped unrun.
    return state.blocking->submit(std::forward<F>(work)).get();
  } catch (const std::exception& e) {
    // R is the body's own return type, so a body has to return a Result; a plain value type could
    // not be built from fail().
    return R(fail(AppError::msg(fmt::format("{}{}", crash, e.what()))));
  }
}

}  // namespace

Result<Json> search_photos(AppState& state, std::string query) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  // The task gets its own copies of the index pointer and state.commands and takes over the query
  // text, so it borrows nothing from this frame.
  auto hits = on_search_pool(state, "Search crashed: ",
                             [search = *search, query = std::move(query), helpers = state.commands] {
                               return query_photos(*search, query, helpers);
                             });
  if (!hits) return fail(hits.error());
  return search_hits_json(*hits);
}

Result<Json> search_selects(AppState& state, std::string query) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  auto hits = on_search_pool(state, "Selects search crashed: ", [search = *search, query = std::move(query)] {
    // The embedder is made inside the task, from the same index state that is searched, so making
    // it does not hold up the calling thread outside the pool wait.
    return search_select_hits(*search, query, model_query_embedder(*search));
  });
  if (!hits) return fail(hits.error());
  return search_hits_json(*hits);
}

// Narrows the selects search to one job and answers the matching files as a plain JSON list, not
// in the hit format that search_selects uses.
Result<Json> search_job_selects(AppState& state, std::string job_id, std::string query) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  auto files = on_search_pool(state, "Selects search crashed: ",
                              [search = *search, job_id = std::move(job_id), query = std::move(query)] {
                                return search_job_select_files(*search, job_id, query, model_query_embedder(*search));
                              });
  if (!files) return fail(files.error());
  return Json(*files);
}

namespace {

// The stored path of a hit, read on the blocking pool; the opener is called after, with no lock
// held, so a slow desktop never holds up the index or a search.
Result<std::string> read_hit_path(AppState& state, std::int64_t id) {
  auto search = search_or_unavailable(state);
  if (!search) return fail(search.error());
  return on_search_pool(state, "Couldn't read the photo: ", [search = *search, id] { return hit_path(*search, id); });
}

}  // namespace

Result<void> search_open(AppState& state, std::int64_t id) {
  auto path = read_hit_path(state, id);
  if (!path) return fail(path.error());
  // A failed lookup has already returned its own error above, so this message is only for a path
  // that was found but could not be opened.
  if (auto opened = state.opener->open_path(*path); !opened) {
    return fail(AppError::msg(fmt::format("Couldn't open the photo: {}", opened.error().text())));
  }
  return {};
}

Result<void> search_reveal(AppState& state, std::int64_t id) {
  auto path = read_hit_path(state, id);
  if (!path) return fail(path.error());
  if (auto shown = state.opener->reveal_path(*path); !shown) {
    return fail(AppError::msg(fmt::format("Couldn't show the photo in its folder: {}", shown.error().text())));
  }
  return {};
}

Result<Json> search_download_model(AppState& state, platform::AppHandle& handle) {
  // Holds plain pointers to the handle, the clock and the pool. They need to stay valid only for
  // the call below, which runs on this command's thread.
  SearchModelDownload with{&handle, models::download_settings_from_environment(), &clock_of(state),
                           state.blocking.get()};
  try {
    // Takes the whole variant, not an unwrapped index. The std::get after the try block relies on
    // a success here meaning that the index is open: on a reason text it would throw, outside the
    // catch.
    if (auto done = download_search_model(state.search, with); !done) return fail(done.error());
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Search model download crashed: {}", e.what())));
  }
  // The model is complete: whatever waits for it is indexed now.
  start_search_index(search_index_host(state, handle), std::get<std::shared_ptr<SearchState>>(state.search), false);
  return Json(nullptr);
}

namespace {

constexpr CommandSpec kSearchCommands[] = {
    command<&search_status>("search_status", Mode::Async),
    command<&search_add_folder>("search_add_folder", Mode::Async, "path"),
    command<&search_remove_folder>("search_remove_folder", Mode::Async, "id"),
    command<&search_reindex>("search_reindex", Mode::Async),
    command<&search_cancel>("search_cancel", Mode::Async),
    command<&search_photos>("search_photos", Mode::Async, "query"),
    command<&search_selects>("search_selects", Mode::Async, "query"),
    command<&search_job_selects>("search_job_selects", Mode::Async, "jobId", "query"),
    command<&search_open>("search_open", Mode::Async, "id"),
    command<&search_reveal>("search_reveal", Mode::Async, "id"),
    command<&search_download_model>("search_download_model", Mode::Async),
};

}  // namespace

// The span points into a constexpr array with static storage, so callers may keep it for the life
// of the program.
std::span<const CommandSpec> search_commands() { return kSearchCommands; }

}  // namespace tarnwick
