#include "app/handoff_commands.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <system_error>

#include "app/blocking_work.h"
#include "cull/picks.h"
#include "cull/progress_poller.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/kept_status.h"
#include "handoff/sort.h"
#include "util/task_set.h"

namespace tarnwick {
namespace {

// Starts the job's "cull-sort" thread among the state's job tasks, so it is joined before the
// state it uses goes; false when the system refused a thread or the application is closing.
bool start_sort_thread(AppState& state, handoff::SortThreadJob work) {
  try {
    return state.job_tasks.spawn("cull-sort", [work = std::move(work)](std::stop_token) mutable {
      handoff::run_handoff_sort(std::move(work));
    });
  } catch (const std::system_error&) {
    return false;
  }
}

Result<Json> cull_handoff_blocking(AppState& state, platform::AppHandle& handle, const std::string& job_id,
                                   bool opened) {
  auto job = db::load_job(*state.store, job_id);
  if (!job) return fail(job.error());
  auto destinations = db::destination_paths(*state.store, job_id);
  if (!destinations) return fail(destinations.error());
  // A job just opened is checked against its drive: what moved while nobody watched is sorted
  // again at once, or said. The page asks every few seconds: what nothing changed is answered
  // from the status kept, and a job still waiting is not made to wait for its next status.
  const handoff::StartRefresh start_refresh = [&state, &handle, job = *job,
                                                destinations = *destinations](handoff::Refresh refresh) {
    try {
      return state.job_tasks.spawn("handoff-status", [&handle, store = state.store, cull = state.cull,
                                                       kept = state.handoff_statuses, job, destinations,
                                                       previews = state.previews_dir,
                                                       refresh = std::move(refresh)](std::stop_token) {
        if (!refresh(handoff::HandoffJob{*store, destinations, job, *cull, previews})) return;
        try {
          handle.emit(cull::kCullProgressEvent, Json{{"jobId", job.id}});
        } catch (...) {
          // A window that is gone has no page to tell.
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
  };
  auto status = handoff::poll_status(*state.handoff_statuses,
                                     handoff::HandoffJob{*state.store, *destinations, *job, *state.cull,
                                                         state.previews_dir, opened},
                                     state.handoff.status, clock_of(state), start_refresh);
  if (!status) return fail(status.error());

  // Work no sort has tried goes at once; moves that failed are tried again after a wait. A sort
  // that fell short waits before the poll starts another, so a move that always fails is not
  // tried every few seconds for good.
  const bool wanted = status->sort_pending || status->sort_retry;
  if (wanted &&
      (opened || handoff::sort_may_start(*state.handoff_sorts, job_id, clock_of(state).steady_now())) &&
      handoff::begin_sort(*state.handoff_sorts, job_id)) {
    handoff::SortThreadJob work{state.store, *destinations, *job, state.cull, state.previews_dir,
                                state.handoff_sorts, state.handoff, &clock_of(state)};
    work.sorted = [&state, &handle, job_id] {
      wake_originals_uploader(state, handle, job_id);
      // This poll is answered "waiting", and once a finished job is sorted nothing else of it
      // moves: without word of the sort's end the page would show "waiting" for good.
      try {
        handle.emit(cull::kCullProgressEvent, Json{{"jobId", job_id}});
      } catch (...) {
        // A window that is gone has no page to tell.
      }
    };
    if (!start_sort_thread(state, std::move(work))) {
      handoff::finish_sort(*state.handoff_sorts, job_id);
      return fail(AppError::msg("Couldn't start sorting the working copy"));
    }
    status->state = "waiting";
    status->waiting_for = "sort";
  }
  if (status->mirror_pending) {
    state.handoff.start_mirror(state.store, *destinations, *job, state.cull, state.previews_dir);
  }
  return handoff::handoff_status_json(*status);
}

Result<Json> sort_cull_blocking(AppState& state, platform::AppHandle& handle, const std::string& job_id) {
  auto job = db::load_job(*state.store, job_id);
  if (!job) return fail(job.error());
  auto destinations = db::destination_paths(*state.store, job_id);
  if (!destinations) return fail(destinations.error());
  cull::drop_cull_picks(*state.cull, job_id);
  auto status = state.handoff.sort(handoff::HandoffJob{*state.store, *destinations, *job, *state.cull,
                                                       state.previews_dir});
  // The user's own sort counts for the poll's wait like any other.
  handoff::note_sort_outcome(*state.handoff_sorts, job_id, handoff::sort_fell_short(status),
                             clock_of(state).steady_now());
  if (!status) return fail(status.error());
  wake_originals_uploader(state, handle, job_id);
  if (status->mirror_pending) {
    state.handoff.start_mirror(state.store, *destinations, *job, state.cull, state.previews_dir);
  }
  return handoff::handoff_status_json(*status);
}

constexpr CommandSpec kHandoffCommands[] = {
    command<&cull_handoff>("cull_handoff", Mode::Async, "jobId", "opened"),
    command<&sort_cull>("sort_cull", Mode::Async, "jobId"),
};

}  // namespace

Result<Json> cull_handoff(AppState& state, platform::AppHandle& handle, std::string job_id,
                          std::optional<bool> opened) {
  return blocking_work(state, "Hand-off check crashed: ",
                       [&] { return cull_handoff_blocking(state, handle, job_id, opened.value_or(false)); });
}

Result<Json> sort_cull(AppState& state, platform::AppHandle& handle, std::string job_id) {
  return blocking_work(state, "Sort crashed: ", [&] { return sort_cull_blocking(state, handle, job_id); });
}

void wake_originals_uploader(AppState& state, platform::AppHandle& handle, const std::string& job_id) {
  if (!state.pipeline.start_originals) return;
  if (auto job = db::load_job(*state.store, job_id)) state.pipeline.start_originals(handle, *job);
}

std::span<const CommandSpec> handoff_commands() { return kHandoffCommands; }

}  // namespace tarnwick
