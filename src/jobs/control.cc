#include "jobs/control.h"

#include <algorithm>
#include <utility>

#include "db/files.h"
#include "db/jobs.h"
#include "jobs/queue.h"
#include "jobs/snapshot.h"

namespace tarnwick::jobs {

namespace {

// The control of the job's going run, or null.
std::shared_ptr<JobControl> going_run(const JobsContext& state, std::string_view job_id) {
  auto control = job_control(state, job_id);
  return control && control->running.load() ? control : nullptr;
}

// A job taken out of the queue whose new run could not start: back to the queue while its
// card is busy, else stopped (only while it is still "queued"), as the queue would have done.
void restore_queued(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id,
                    const AppError& error) {
  if (error.text() == kSourceBusy) {
    requeue_job(state, handle, job_id);
  } else {
    (void)set_job_status_from(*state.store, job_id, "stopped", {"queued"});
  }
}

}  // namespace

bool take_from_queue(const JobsContext& state, std::string_view job_id) {
  std::lock_guard lock(state.queued.mutex);
  return std::erase(state.queued.ids, std::string(job_id)) > 0;
}

Result<void> pause_job(const JobsContext& state, std::string job_id) {
  auto control = going_run(state, job_id);
  if (!control) return fail(AppError::msg(std::string(kNotRunning)));
  std::lock_guard lock(control->pause_mutex);
  control->paused.exchange(true);
  control->pauses.fetch_add(1);
  // A copy in the middle of a chunk stops at the end of it; the last one to stop says "paused".
  if (control->copies_moving.load() != 0) return {};
  auto stored = set_job_status_from(*state.store, job_id, "paused", {"running", "paused"});
  if (!stored) return fail(stored.error());
  return {};
}

Result<void> stop_job(const JobsContext& state, platform::AppHandle& handle, std::string job_id) {
  if (take_from_queue(state, job_id)) {
    auto stored = db::set_job_status(*state.store, job_id, "stopped");
    if (!stored) return fail(stored.error());
    if (auto summary = build_job_summary(*state.store, job_id, nullptr, {}); summary) {
      emit_job_progress(handle, *summary);
    }
    return {};
  }
  // An ended run that is still registered is not running: there is nothing to stop.
  auto control = going_run(state, job_id);
  if (!control) return fail(AppError::msg(std::string(kNotRunning)));
  control->stopped.exchange(true);
  control->wake.notify_all();
  return {};
}

Result<void> resume_job(const JobsContext& state, platform::AppHandle& handle, std::string job_id) {
  if (auto control = going_run(state, job_id)) {
    std::lock_guard lock(control->pause_mutex);
    control->paused.exchange(false);
    control->wake.notify_all();
    auto stored = set_job_status_from(*state.store, job_id, "running", {"running", "paused"});
    if (!stored) return fail(stored.error());
    return {};
  }
  const bool was_queued = take_from_queue(state, job_id);
  auto plan = refresh_account_for_job(state);
  auto started = run_job(state, handle, job_id, plan);
  if (!started && was_queued) restore_queued(state, handle, job_id, started.error());
  return started;
}

Result<void> retry_failed(const JobsContext& state, platform::AppHandle& handle, std::string job_id) {
  auto job = db::load_job(*state.store, job_id);
  if (!job) return fail(job.error());
  const bool has_gallery = !job->gallery_id.empty();
  std::optional<GalleryPlan> plan;
  if (has_gallery) plan = refresh_account_for_job(state);

  if (auto control = going_run(state, job_id)) {
    std::optional<PlanSwitches> switches;
    if (has_gallery) {
      switches = plan_switches(gallery_account_of(state)->has_capability("video_publish"), plan);
    }
    std::lock_guard lock(control->next_pass_mutex);
    if (control->finishing) return fail(AppError::msg(std::string(kJustFinishing)));
    control->retry_requested = true;
    if (switches) control->pending_change = switches;
    return {};
  }

  const bool was_queued = take_from_queue(state, job_id);
  if (auto reset = db::reset_failed_items(*state.store, job_id); !reset) {
    if (was_queued) restore_queued(state, handle, job_id, reset.error());
    return fail(reset.error());
  }
  auto started = run_job(state, handle, job_id, plan);
  if (!started && was_queued) restore_queued(state, handle, job_id, started.error());
  return started;
}

Result<void> discard_job(const JobsContext& state, platform::AppHandle& handle, std::string job_id) {
  if (going_run(state, job_id)) return fail(AppError::msg(std::string(kStopBeforeDiscard)));
  // Out of the queue first, so no dispatch can start the job once it is discarded; a start
  // already on its way is refused by run_job and by the run itself.
  const bool was_queued = take_from_queue(state, job_id);
  // The look above is only a first answer: a resume may register its run right after it. The
  // status is written under the lock runs register under, so either that run registered first
  // and the discard is refused, or the run finds "discarded" and does not start. Both taken
  // would leave a job that copies on while it shows "discarded", or a resume that answered
  // success for a run that never came.
  // The sweep of what its cut-off copies left is owed in the same write: a discard stored without
  // it would leave those files where no later start sweeps them.
  Result<bool> changed = false;
  const bool looked =
      unless_running(state, job_id, [&] { changed = db::discard_job_owing_sweep(*state.store, job_id); });
  // Not back to the queue: the job runs, and a queued start of it would only run it again.
  if (!looked) return fail(AppError::msg(std::string(kStopBeforeDiscard)));
  if (!changed) {
    if (was_queued) requeue_job(state, handle, job_id);
    return fail(changed.error());
  }
  if (!*changed) return fail(AppError::msg(std::string(kNoLongerUnfinished)));
  return {};
}

}  // namespace tarnwick::jobs
