#include "db/job_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <optional>
#include <utility>

#include "db/jobs.h"
#include "db/progress.h"
#include "db/progress_totals.h"

namespace tarnwick::db {
namespace {

constexpr std::string_view kComplete = "complete";
constexpr std::string_view kAttention = "attention";

JobVerdicts judge(const JobState& s) {
  JobVerdicts v;
  v.full_copies_verified = true;
  bool selects_unverified = false;
  bool destination_problem = false;
  for (const DestinationCounts& d : s.destinations) {
    if (d.role == DestinationRole::Selects) {
      if (d.verified < d.total) selects_unverified = true;
      continue;
    }
    // Every word but "verified" and "failed" (pending, or one a copy in hand may be stored
    // under) is a copy still to be made: it keeps the backup from being safe.
    if (d.verified != d.total) v.full_copies_verified = false;
    // A destination whose folder could not be found as the job's when the job last looked: its
    // copies count as verified, but nobody could see that they are still there.
    if (d.problem) destination_problem = true;
    if (d.verified + d.failed < d.total) v.copies_outstanding = true;
  }
  v.selects_copy_requested = !s.job.select_first || s.selects_copy_at.has_value();
  v.selects_copy_owed = s.job.select_first && (!s.selects_copy_at || selects_unverified);
  v.files_left_behind = s.left_behind > 0;
  v.backup_complete = v.full_copies_verified && !v.selects_copy_owed && !v.files_left_behind && !destination_problem;

  const JobCounts& n = s.counts;
  // Videos still processing at the gallery service are on their way; they do not need the user.
  const bool published = n.photos == n.uploads_done && n.videos == n.videos_ready + n.videos_processing;
  v.finished_status = v.backup_complete && published ? kComplete : kAttention;
  return v;
}

}  // namespace

bool destination_complete(const DestinationCounts& d) { return d.total > 0 && d.verified == d.total; }

namespace {

// The job's state as `c` sees it, inside one read transaction: with the running totals kept on
// the writing connection, or counted from the rows on a reading one.
Result<JobState> job_state_on(Connection& c, std::string_view job_id) {
  JobState s;
  auto job = load_job(c, job_id);
  if (!job) return fail(job.error());
  s.job = std::move(*job);
  auto stamps = c.one_row(
      "SELECT selects_copy_at, active_ms, copy_ms, source_problem, stop_reason FROM jobs WHERE id = ?1",
      [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        s.selects_copy_at = r.next<std::optional<std::string>>();
        s.active_ms = r.next<std::int64_t>();
        s.copy_ms = r.next<std::int64_t>();
        s.source_problem = r.next<std::optional<std::string>>();
        s.stop_reason = r.next<std::optional<std::string>>();
        return r.status();
      },
      job_id);
  if (!stamps) return fail(stamps.error());
  auto reads = c.scalar<std::int64_t>(
      "SELECT count(*) FROM files WHERE job_id = ?1 AND read_problem IS NOT NULL", job_id);
  if (!reads) return fail(reads.error());
  s.read_problems = *reads;
  auto destinations = destination_progress(c, job_id);
  if (!destinations) return fail(destinations.error());
  s.destinations = std::move(*destinations);
  auto files = file_totals(c, job_id);
  if (!files) return fail(files.error());
  s.counts = count_job_files(*files);
  for (const FileTotal& g : *files) {
    s.total_bytes += g.bytes;
    if (g.cull_status == "pending" || g.cull_status == "waiting_model") s.cull_pending += g.files;
  }
  std::optional<std::int64_t> copied;
  for (const DestinationCounts& d : s.destinations) {
    if (d.role == DestinationRole::Full) copied = std::max(copied.value_or(0), d.verified_bytes);
  }
  s.copied_bytes = copied.value_or(s.total_bytes);
  auto originals = originals_summary(c, job_id, s.job.originals, *files);
  if (!originals) return fail(originals.error());
  s.originals = std::move(*originals);
  auto left = left_behind_count(c, job_id);
  if (!left) return fail(left.error());
  s.left_behind = *left;
  s.verdicts = judge(s);
  return s;
}

// How long a read of the state waits for the writing connection, which keeps the job's totals,
// before it reads on a reading connection and counts them there instead: long enough for the
// store's ordinary statements, far shorter than a long write (a sort's places, a large job's
// insert), which a snapshot or a hand-off poll must not wait out.
constexpr std::chrono::milliseconds kTotalsPatience{20};

}  // namespace

Result<JobState> read_job_state(Store& store, std::string_view job_id) {
  const std::string key = fmt::format("job state {}", job_id);
  for (bool counted = false;; counted = true) {
    std::int64_t writes = 0;
    auto kept = store.read_writing(kTotalsPatience, [&](Connection& c) -> Result<std::optional<JobState>> {
      // Under the lock, every write before is counted and none is under way.
      writes = store.writes();
      auto known = totals_known(c, job_id);
      if (!known) return fail(known.error());
      // Not known yet: counted first on a connection of its own, not under the lock (below).
      if (!*known && !counted) return std::optional<JobState>();
      auto state = job_state_on(c, job_id);
      if (!state) return fail(state.error());
      return std::optional<JobState>(std::move(*state));
    });
    if (!kept) break;
    if (!*kept) return fail(kept->error());
    if (**kept) {
      store.keep(key, writes, std::make_shared<const JobState>(***kept));
      return std::move(***kept);
    }
    // Outside the transaction: a first count runs on a second connection and needs this one free.
    if (auto r = prepare_progress_totals(store, job_id); !r) return fail(r.error());
  }
  // The last state read is still the state while nothing was committed since; else the totals
  // are counted on a reading connection.
  if (auto last = store.kept(key)) return *std::static_pointer_cast<const JobState>(last);
  return store.read([&](Connection& c) { return job_state_on(c, job_id); });
}

Result<std::string> refresh_finished_status(Store& store, std::string_view job_id) {
  auto state = read_job_state(store, job_id);
  if (!state) return fail(state.error());
  return std::string(state->verdicts.finished_status);
}

}  // namespace tarnwick::db
