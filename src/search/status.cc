/*
 * Builds the status that photo search shows the window and guards the shared state behind it. A
 * snapshot copies the model state, index state and notice together with fresh counts, and the JSON
 * functions work on that copy without touching SearchState or its locks. Changes to the index
 * state and to the cached vectors each go through the mutex that belongs to them.
 */
#include "search/status.h"

#include <fmt/format.h>

#include <mutex>

#include "search/index_store.h"
#include "search/search_db.h"

namespace tarnwick {
namespace {

Json model_json(const SearchModelState& model) {
  return std::visit(
      [](const auto& s) -> Json {
        using S = std::decay_t<decltype(s)>;
        Json out = Json::object();
        if constexpr (std::is_same_v<S, SearchModelNotInstalled>) {
          out["state"] = "notInstalled";
          out["size"] = s.size;
        } else if constexpr (std::is_same_v<S, SearchModelDownloading>) {
          out["state"] = "downloading";
          out["done"] = s.done;
          out["total"] = s.total;
        } else if constexpr (std::is_same_v<S, SearchModelReady>) {
          out["state"] = "ready";
        } else {
          // Takes whatever alternative is left, today SearchModelFailed. A new model state needs
          // its own branch above: here it would be reported as failed, or not compile if it has no
          // message.
          out["state"] = "failed";
          out["message"] = s.message;
        }
        return out;
      },
      model);
}

Json index_json(const IndexState& index) {
  return std::visit(
      [](const auto& s) -> Json {
        using S = std::decay_t<decltype(s)>;
        Json out = Json::object();
        if constexpr (std::is_same_v<S, IndexIdle>) {
          out["state"] = "idle";
          if (s.skipped != 0) out["skipped"] = s.skipped;
        } else if constexpr (std::is_same_v<S, IndexScanning>) {
          out["state"] = "scanning";
        } else if constexpr (std::is_same_v<S, IndexIndexing>) {
          out["state"] = "indexing";
          out["done"] = s.done;
          out["total"] = s.total;
          out["perPhotoMs"] = s.per_photo_ms;
        } else if constexpr (std::is_same_v<S, IndexPaused>) {
          out["state"] = "paused";
          out["done"] = s.done;
          out["total"] = s.total;
        } else {
          // The same catch-all as in model_json, here for IndexFailed.
          out["state"] = "failed";
          out["message"] = s.message;
        }
        return out;
      },
      index);
}

}  // namespace

Json search_status_json(const SearchStatus& status) {
  // The array is written even when no folder is searched, as an empty list, unlike the selects and
  // the notice, which are left out.
  Json folders = Json::array();
  for (const auto& f : status.folders) {
    Json folder = Json::object();
    folder["id"] = f.id;
    folder["path"] = f.path;
    folder["photos"] = f.photos;
    folder["indexed"] = f.indexed;
    folder["failed"] = f.failed;
    folders.push_back(std::move(folder));
  }
  Json out = Json::object();
  out["model"] = model_json(status.model);
  out["index"] = index_json(status.index);
  out["folders"] = std::move(folders);
  if (status.selects.photos != 0) {
    Json selects = Json::object();
    selects["photos"] = status.selects.photos;
    selects["searchable"] = status.selects.searchable;
    out["selects"] = std::move(selects);
  }
  if (!status.notice.empty()) out["notice"] = status.notice;
  return out;
}

std::string serialize_search_status(const SearchStatus& status) {
  // Paths that are not UTF-8 must not stop the status from going out; they are replaced, never
  // thrown over.
  return to_json_text(search_status_json(status));
}

void set_index_state(SearchState& search, IndexState state) {
  std::lock_guard lock(search.index_mutex);
  search.index = std::move(state);
}

Result<SearchStatus> search_status_snapshot(SearchState& search) {
  // The model lock is taken before the index lock. Code that holds both must keep this order, or
  // two threads could each wait for the other.
  std::lock_guard model_lock(search.model_mutex);
  std::lock_guard index_lock(search.index_mutex);
  auto folders = folder_stats(search);
  if (!folders) return fail(folders.error());
  auto selects = selects_stats(search);
  if (!selects) return fail(selects.error());
  // The states and the notice are copied while both locks are still held, so the caller can use
  // the result without locking.
  return SearchStatus{search.model, search.index, std::move(*folders), *selects, search.notice};
}

void invalidate_vectors_cache(SearchState& search) {
  // This mutex is separate from the two that the snapshot holds, so dropping the cache does not
  // wait for a running statistics query there.
  std::lock_guard lock(search.vectors_mutex);
  search.vectors.reset();
}

SearchStatus unavailable_search_status(std::string_view reason) {
  // The selects and the notice keep their defaults, zero counts and an empty text, so neither key
  // appears in the JSON of this status.
  return SearchStatus{SearchModelFailed{fmt::format("Photo search couldn't start: {}", reason)}, IndexIdle{}, {}};
}

}  // namespace tarnwick
