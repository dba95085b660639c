// Keeps the selects table of search.db in step with the culled jobs: one row per photo that the
// hand-off placed in "Selects" and that is present in the "Selects" folder of its job's working
// drive. Reconciled once at every start and again whenever the hand-off sorts a job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "db/records.h"
#include "db/store.h"
#include "search/search_db.h"
#include "util/error.h"

namespace tarnwick {

// One photo that belongs in the selects table for its job, as the job store and the disk show it.
struct SelectEntry {
  std::int64_t file_id = 0;
  std::string path;           // full path text; parts that are not valid UTF-8 become U+FFFD
  std::int64_t size = 0;      // bytes
  std::int64_t modified = 0;  // last write, whole seconds since 1970 rounded down; 0 before 1970
  std::optional<std::string> moment;
  std::optional<std::string> why;
  bool operator==(const SelectEntry&) const = default;
};

// The files a sync is limited to (ascending), or nothing for every photo of the job.
using SelectsOf = std::optional<std::span<const std::int64_t>>;

// Starts an index pass (or folds into the running one). Never blocks its caller.
using StartIndexPass = std::function<void()>;

// Brings the job's selects rows in step with its Selects files on the working drive (its first
// destination that is not a cloud folder): inserts rows for new selects, updates labels in place
// (the vector stays), clears the vector of a row whose file changed size or last-write second,
// deletes the rows of photos that are no longer selects there, and then removes the deleted
// rows' "select-{id}.jpg" thumbnails. A job with cull off or no local destination loses all its
// rows. A working drive whose root folder is missing or not a folder (a disk not plugged in)
// leaves the rows exactly as they are, as searched folders are kept while missing.
// The job store and the disk are read before search.db is locked; every change of the job goes
// through one transaction, and a failure rolls all of them back and removes no thumbnail.
// Gives true when a row was inserted or had its vector cleared, so that a pass has work.
// Limited to `only`, it reads, changes and deletes the rows of those files alone: what a sort
// that moved only them leaves to follow, without reading the whole job.
// Blocks; safe from several threads at once.
Result<bool> sync_selects_index(SearchState& search, db::Store& store, const db::JobRecord& job,
                                const std::vector<std::string>& destinations, const SelectsOf& only = std::nullopt);

// The reconciliation the hand-off's sort asks for after each sort of a job: reads the job's
// destinations (a failed read is passed over), syncs (the files the sort moved, when it names
// them), and on new work starts a pass when the search model is ready. A failed sync writes "search: couldn't update {job} Selects: {reason}"
// to standard error. Safe from several threads at once.
void reconcile_sorted_job(SearchState& search, db::Store& store, const db::JobRecord& job,
                          const StartIndexPass& start_pass, const SelectsOf& only = std::nullopt);

// Makes reconcile_sorted_job the process's selects-changed hook, over `search` and `start_pass`.
// Installed once at start-up, and only when search.db opened.
void install_selects_hook(std::shared_ptr<SearchState> search, StartIndexPass start_pass);

// The start-up reconciliation: every culled job, newest first, whatever its status; a job that
// cannot be loaded is skipped silently and a failed sync writes "search: couldn't rebuild {job}
// Selects: {reason}" to standard error before the next job. Then, with the search model ready,
// starts a pass when a folder is searched or a select waits for its vector. Emits nothing itself.
// Stops between jobs, without a pass, once `stop` is requested.
void selects_sync_task(SearchState& search, db::Store& store, const StartIndexPass& start_pass,
                       std::stop_token stop = {});

}  // namespace tarnwick
