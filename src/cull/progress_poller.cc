/*
 * Turns changes in the files table into per-job events. A background loop sleeps on a shared
 * wake-up signal with a time limit and drives a poller that keeps the last counts read for a job.
 * Timed passes compare fresh counts with the kept ones, while a wake-up announces the culled jobs
 * without comparing. The wake pass must run before the counts pass, which then rebuilds the
 * entries it erased.
 */
#include "cull/progress_poller.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "db/jobs.h"

namespace tarnwick::cull {

Notify& cull_progress_wake() {
  // Built on the first call and shared by all callers, so every raise reaches the same signal.
  static Notify wake;
  return wake;
}

void raise_cull_progress_wake() { cull_progress_wake().notify_all(); }

Result<CullProgressCounts> cull_progress_counts(db::Store& store, std::string_view job_id) {
  return store.with_conn([&](db::Connection& c) -> Result<CullProgressCounts> {
    CullProgressCounts counts;
    auto r = c.one_row(
        "SELECT\n"
        "                   SUM(CASE WHEN cull_status = 'done' THEN 1 ELSE 0 END),\n"
        "                   SUM(CASE WHEN judge_status = 'done' THEN 1 ELSE 0 END),\n"
        "                   SUM(CASE WHEN cull_status = 'failed' THEN 1 ELSE 0 END)\n"
        "                   + SUM(CASE WHEN judge_status = 'failed' THEN 1 ELSE 0 END)\n"
        "                 FROM files WHERE job_id = ? AND cull_status <> 'n/a'",
        [&](const db::Statement& row) -> Result<void> {
          // Same order as the SELECT's columns.
          std::int64_t* into[] = {&counts.culled, &counts.judged, &counts.failed};
          for (int column = 0; column < 3; ++column) {
            // SUM over no rows is NULL, hence the optional: a job with no matching files reads as
            // 0, 0, 0.
            auto value = row.get<std::optional<std::int64_t>>(column);
            if (!value) return fail(value.error());
            *into[column] = value->value_or(0);
          }
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return counts;
  });
}

void CullProgressPoller::counts_pass() {
  auto jobs = db::culled_job_ids(store_);
  if (!jobs) return;
  std::erase_if(last_seen_, [&](const auto& entry) {
    return std::find(jobs->begin(), jobs->end(), entry.first) == jobs->end();
  });
  for (const std::string& id : *jobs) {
    auto counts = cull_progress_counts(store_, id);
    if (!counts) continue;
    auto seen = last_seen_.find(id);
    if (seen == last_seen_.end()) {
      last_seen_.emplace(id, *counts);
      continue;
    }
    if (seen->second != *counts) emit_(id);
    seen->second = *counts;
  }
}

void CullProgressPoller::wake_pass() {
  auto jobs = db::culled_job_ids(store_);
  if (!jobs) return;
  for (const std::string& id : *jobs) {
    emit_(id);
    last_seen_.erase(id);
  }
}

void cull_progress_poller(std::shared_ptr<db::Store> store, platform::AppHandle& handle, Notify& wake,
                          const Clock& clock, std::stop_token stop) {
  CullProgressPoller poller(*store, [&handle](const std::string& job_id) {
    Json payload = Json::object();
    payload["jobId"] = job_id;
    try {
      handle.emit(kCullProgressEvent, payload);
    } catch (...) {
      // A window that is gone misses the event; the poller goes on all the same.
    }
  });
  // Wake-ups raised before the task began are still pending: the signal starts at generation 0.
  std::uint64_t taken = 0;
  // With nothing recorded yet, this pass only sets the baseline and emits nothing.
  poller.counts_pass();
  while (!stop.stop_requested()) {
    const std::uint64_t now = wake.wait(taken, stop, clock, kCullProgressPeriod);
    // A stop can come during the wait; leaving here avoids another round of database reads.
    if (stop.stop_requested()) return;
    if (now != taken) {
      // Several raises during one wait, say generation 0 to 3, are taken together and cost one
      // wake pass.
      taken = now;
      poller.wake_pass();
    }
    poller.counts_pass();
  }
}

}  // namespace tarnwick::cull
