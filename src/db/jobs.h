// Job records: creating a job with its destinations, files and pending copies, loading a job,
// its status words, and the job-level stamps other features need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/store.h"

namespace tarnwick::db {

// Records the job (status "running"), its destinations, its files and one pending copy per file
// and destination in one transaction; nothing of the job remains on any failure. Refuses a card
// folder that an earlier job or a folder on a destination already uses, and folder or file
// names that are not plain names (they are joined into destination paths).
// The destination disks are looked at before the store is locked, so a slow or network drive
// never holds up other store users; the database part of the check is repeated inside the
// transaction. In a culled job the JPEG half of a RAW+JPEG pair whose RAW is among the files
// starts with cull status "n/a": its RAW is culled for the pair (set_cull_status brings the JPEG
// back when the RAW's cull fails).
Result<void> insert_job(Store& store, const NewJob& job, const std::vector<NewJobFile>& files);

// What every command answers for a job id that names no job (one the page still shows after
// another window or a restart lost it, say): the store's own no-row text tells the user nothing.
inline constexpr std::string_view kJobGone = "This job no longer exists";

// The job's row; kJobGone (kind Db) for a missing job, the column's error for a row that breaks a
// reading rule (the filters column alone falls back to the default filters).
Result<JobRecord> load_job(Store& store, std::string_view job_id);
// The same on a connection the caller has locked.
Result<JobRecord> load_job(Connection& c, std::string_view job_id);

// The filters column's reader: NULL-free text that is not readable gives the default Filters.
Filters parse_job_filters(std::string_view text);

// Records why the job's copies cannot go on from the card (it was removed, or its folder went
// away), or clears it with nothing. The job lists it with its problems until a pass finds the
// card again. A job id that matches no row is not an error.
Result<void> set_source_problem(Store& store, std::string_view job_id, const std::optional<std::string>& sentence);

// What the job knows its source by (NewJob::source_identity) and the card's capacity in bytes;
// none of either for a job stored before identities were kept. The no-row error when the job
// does not exist.
struct SourceIdentity {
  std::optional<std::string> identity;
  std::optional<std::uint64_t> capacity;
};
Result<SourceIdentity> source_identity(Store& store, std::string_view job_id);
// Records the identity (and capacity) for a job that has none yet; one already recorded is kept.
Result<void> record_source_identity(Store& store, std::string_view job_id, std::string_view identity,
                                    std::optional<std::uint64_t> capacity);

// Moves the job's source to `path`: where its card (known by its stored identity) is mounted now,
// when it came back at another mount point. A job id that matches no row is not an error.
Result<void> set_job_source(Store& store, std::string_view job_id, std::string_view path);

// Sets the job's status word. A job id that matches no row is not an error.
Result<void> set_job_status(Store& store, std::string_view job_id, std::string_view status);

// How many things on the source the job could not take (LeftBehind).
Result<std::int64_t> left_behind_count(Store& store, std::string_view job_id);
Result<std::int64_t> left_behind_count(Connection& c, std::string_view job_id);

// Moves a finished job between "complete" and "attention"; gives whether the row changed. A job
// in any other status is left alone.
Result<bool> update_finished_status(Store& store, std::string_view job_id, std::string_view status);

// Sets the job "discarded" while its stored status is "running", "paused", "stopped" or "queued",
// and in the same transaction marks its local destinations as owing a sweep (clear_sweep_owed): a
// discarded job never runs again, so only that mark has the temporary files its cut-off copies
// left swept, and a discard stored without it would leave them for good. Gives whether the job
// was discarded; a failure stores neither.
Result<bool> discard_job_owing_sweep(Store& store, std::string_view job_id);

Result<std::optional<std::string>> job_selects_copy_at(Store& store, std::string_view job_id);
// Stamps selects_copy_at with the time of the user's first request to copy the selects; a time
// already stamped stays.
Result<void> mark_selects_copy_requested(Store& store, std::string_view job_id, std::string_view time);

Result<void> set_job_server(Store& store, std::string_view job_id, std::string_view server,
                            std::string_view workspace_id);

// Deletes the job, and through the cascades all its rows, only while it is "running".
Result<void> delete_running_job(Store& store, std::string_view job_id);

// Stamps hidden_at once; false for a missing or already hidden job.
Result<bool> mark_job_hidden(Store& store, std::string_view job_id);

// Sets handoff_at (NULL when absent), overwriting any earlier value.
Result<void> set_handoff_at(Store& store, std::string_view job_id, const std::optional<std::string>& time);
Result<std::optional<std::string>> job_handoff_at(Store& store, std::string_view job_id);
// Where the hand-off's sidecar writes of a job stand. Writing: a write began and has not ended,
// so a run killed in between leaves the job marked, and its next start sweeps the temporary files
// those writes left. Owed: sidecars a sort meant to write on the working drive were not written,
// or the drive did not keep them; a later whole sort of the job writes them again. The mark is
// one column of the job's row (a job that is not found has none).
enum class SidecarMark { None = 0, Writing = 1, Owed = 2 };
Result<void> set_sidecar_mark(Store& store, std::string_view job_id, SidecarMark mark);
Result<SidecarMark> sidecar_mark(Store& store, std::string_view job_id);

// The text of the cull times (cull_started_at, cull_scored_at, cull_done_at): the current time
// in the computer's zone to the whole second, with its UTC offset (2026-01-05T15:03:22+01:00),
// the same form as the judge's and the hand-off's other stamps.
std::string cull_time_now();

// Stamps "cull_scored_at" or "cull_done_at" once, with cull_time_now; any other column name fails
// with "unknown cull time" before the store is touched.
Result<void> mark_cull_time(Store& store, std::string_view job_id, std::string_view column);

struct CullTimes {
  std::optional<std::string> started;
  std::optional<std::string> scored;
  std::optional<std::string> done;
};
Result<CullTimes> cull_times(Store& store, std::string_view job_id);

// Every job with cull on, newest first.
Result<std::vector<std::string>> culled_job_ids(Store& store);

}  // namespace tarnwick::db
