// The record through which photo search tells the window its state: the search model, the index
// worker and every searched folder. It is read by search_status, returned by the folder commands
// and sent as the "search-status" event.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

struct SearchState;

struct SearchModelNotInstalled {
  std::uint64_t size;  // what a download fetches: always the catalogue total
  bool operator==(const SearchModelNotInstalled&) const = default;
};
struct SearchModelDownloading {
  std::uint64_t done;
  std::uint64_t total;
  bool operator==(const SearchModelDownloading&) const = default;
};
struct SearchModelReady {
  bool operator==(const SearchModelReady&) const = default;
};
struct SearchModelFailed {
  std::string message;
  bool operator==(const SearchModelFailed&) const = default;
};
using SearchModelState =
    std::variant<SearchModelNotInstalled, SearchModelDownloading, SearchModelReady, SearchModelFailed>;

struct IndexIdle {
  // File and folder names of the last pass that are not valid UTF-8 and so were passed over
  // (they can be neither stored as text nor opened again from it). Written as "skipped" after
  // "state" only when not 0, so the usual form stays {"state": "idle"}.
  std::uint64_t skipped = 0;
  bool operator==(const IndexIdle&) const = default;
};
struct IndexScanning {
  bool operator==(const IndexScanning&) const = default;
};
struct IndexIndexing {
  std::uint64_t done;         // rows finished in this pass
  std::uint64_t total;        // rows waiting when embedding began
  std::uint64_t per_photo_ms; // mean milliseconds per finished row
  bool operator==(const IndexIndexing&) const = default;
};
struct IndexPaused {
  std::uint64_t done;
  std::uint64_t total;
  bool operator==(const IndexPaused&) const = default;
};
struct IndexFailed {
  std::string message;
  bool operator==(const IndexFailed&) const = default;
};
using IndexState = std::variant<IndexIdle, IndexScanning, IndexIndexing, IndexPaused, IndexFailed>;

struct FolderStats {
  std::int64_t id = 0;
  std::string path;
  std::int64_t photos = 0;
  std::int64_t indexed = 0;  // rows with a vector, whatever model made it
  std::int64_t failed = 0;   // rows with a recorded failure
  bool operator==(const FolderStats&) const = default;
};

// The selects of culled jobs, which the search finds beside the folders' photos.
struct SelectsStats {
  std::int64_t photos = 0;      // rows of the selects table
  // Rows a search can find: those with a vector of the current model, which any query ranks, and
  // those whose moment or reason holds text, which the query's words find without a vector.
  std::int64_t searchable = 0;
  bool operator==(const SelectsStats&) const = default;
};

struct SearchStatus {
  SearchModelState model;
  IndexState index;
  std::vector<FolderStats> folders;  // ordered by path
  SelectsStats selects;
  // SearchState::notice: that search.db was damaged and the index rebuilt; empty on most runs.
  std::string notice;
};

// The JSON form: {"model": {"state", ...}, "index": {"state", ...}, "folders": [{"id", "path",
// "photos", "indexed", "failed"}]}, keys in that order; a variant's fields follow "state". The
// selects follow as "selects": {"photos", "searchable"} only when there is one, and a notice as
// "notice" only when there is one.
Json search_status_json(const SearchStatus& status);
// The same as text: the payload of "search-status" and the answer of the commands.
std::string serialize_search_status(const SearchStatus& status);

// Replaces the index state under its lock. It sends nothing: callers follow it with a snapshot
// and an emission.
void set_index_state(SearchState& search, IndexState state);

// A consistent copy of both states with the folder and selects statistics of this moment. The model and
// state locks stay held while the statistics query runs, so no state change slips in between;
// a failed query fails the snapshot.
Result<SearchStatus> search_status_snapshot(SearchState& search);

// Drops the cached photo vectors; a search that already holds the list finishes on it and the
// next one reloads from the rows.
void invalidate_vectors_cache(SearchState& search);

// The status when photo search could not start at all: the failed model state with the reason,
// idle, no folders. The window shows the reason instead of an error.
SearchStatus unavailable_search_status(std::string_view reason);

}  // namespace tarnwick
