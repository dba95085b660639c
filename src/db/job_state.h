// One consistent read of a job's state, and the verdicts every feature decides on.
//
// "The card is safe" is the promise the whole application is trusted for: a job is complete,
// and its backup safe, only when every copy to every full destination is verified. The snapshot
// the window shows, the status a finished job gets, the hand-off's wait for the copies and the
// sort's "job busy" all decide on that rule and its neighbours; they read the verdicts here
// instead of deriving them again, so they cannot disagree, and the rule is tested in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/store.h"

namespace tarnwick::db {

// The verdicts over a job's state, each derived once from the same read.
struct JobVerdicts {
  // Every copy to every full destination, local folder or cloud, is verified (true when the
  // job has no full destination or nothing to copy). Copies to selects destinations are not
  // counted here; they are the selects copy below.
  bool full_copies_verified = false;
  // Some copy to a full destination is neither verified nor failed: a run still has work to do
  // on it. A failed copy waits for the user's retry and is not outstanding.
  bool copies_outstanding = false;
  // The user has asked for the selects copy of a select-first job (always true without select
  // first).
  bool selects_copy_requested = false;
  // A select-first job still owes its selects copy: not asked for yet, or some selects
  // destination with a copy not yet verified.
  bool selects_copy_owed = false;
  // Something on the card was not taken (a folder that could not be listed, a link leading
  // outside the card): the card is not all on the destinations.
  bool files_left_behind = false;
  // Safe to format the card: every full copy verified, no selects copy owed, nothing left behind,
  // and no full destination with a problem (a drive whose verified copies could not be found as
  // the job's when it last looked).
  bool backup_complete = false;
  // The status of a job whose pass ended: "complete" when the backup is complete, every photo to
  // publish is published and every video is ready or processing at the gallery service;
  // "attention" otherwise.
  std::string_view finished_status;
};

// What a job is now, read in one read transaction: its row, its destinations with their copies
// counted, its file counts and the verdicts over all of them.
struct JobState {
  JobRecord job;
  std::optional<std::string> selects_copy_at;  // when the user first asked for the selects copy
  std::vector<DestinationCounts> destinations;  // in index order
  JobCounts counts;
  OriginalsProgress originals;  // under the job's own originals mode
  std::int64_t left_behind = 0;  // things on the card the job could not take
  std::int64_t cull_pending = 0;  // photos still to be culled, waiting for the model or not
  std::int64_t active_ms = 0;
  std::int64_t copy_ms = 0;  // of the runs that ended: from each run's start to its copies' end
  std::int64_t total_bytes = 0;  // of all the job's files
  // The card's bytes that reached a full destination: the most any of them holds verified (a
  // job cut short copied less than the card; a drive that filled up holds less than the others,
  // which each destination's own `verified_bytes` tells). The job's total when it has no full
  // destination.
  std::int64_t copied_bytes = 0;
  std::optional<std::string> source_problem;  // why the copies cannot go on from the card
  std::int64_t read_problems = 0;             // files the card could not be read at
  std::optional<std::string> stop_reason;     // why the last run stopped short
  JobVerdicts verdicts;
};

// Whether a destination shows as done: it owes at least one copy and every one is verified. A
// destination with nothing to copy yet (a selects drive before the sort) shows as waiting.
bool destination_complete(const DestinationCounts& d);

// Reads the job's state in one read transaction, so that the counts, the destinations and the
// status always belong to one moment: on the writing connection with the running totals it keeps
// (made known first, prepare_progress_totals) when its lock is had within a few milliseconds;
// else, while a long write holds it, on a reading connection that counts them from the rows as
// the last commit left them (Store::read). kJobGone for a missing job; the first store error
// otherwise. Safe from any thread; holds the store lock for the read only, and never waits
// out a long write.
Result<JobState> read_job_state(Store& store, std::string_view job_id);

// The finished status of the job as it is now (JobVerdicts::finished_status), without storing it.
Result<std::string> refresh_finished_status(Store& store, std::string_view job_id);

}  // namespace tarnwick::db
