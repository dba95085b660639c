#include "pipeline/video_follower.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "db/job_state.h"
#include "db/jobs.h"
#include "db/publish.h"
#include "gallery/account.h"
#include "gallery/video.h"
#include "gallery/video_states.h"
#include "jobs/queue.h"
#include "jobs/registry_followers.h"
#include "jobs/snapshot.h"
#include "pipeline/job_sign_in.h"

namespace tarnwick::pipeline {

namespace {

// Decides a finished job's status again; tells the window when it changed. False on a store error.
bool refresh_finished(const jobs::JobsContext& state, platform::AppHandle& handle, const std::string& job_id) {
  auto status = db::refresh_finished_status(*state.store, job_id);
  if (!status) return false;
  auto changed = db::update_finished_status(*state.store, job_id, *status);
  if (!changed) return false;
  if (*changed) jobs::emit_progress_for_job(state, handle, job_id);
  return true;
}

// One follow, from the account check to the end of polling. The offline flag this follow set on a
// running job is cleared by the caller.
void follow(const jobs::JobsContext& state, platform::AppHandle& handle, const std::string& job_id,
            std::stop_token stop, std::shared_ptr<jobs::JobControl>& offline) {
  const auto access = job_sign_in(state, job_id);
  if (!access) return;
  db::Store& store = *state.store;
  const Clock& clock = clock_of(state);

  Clock::SteadyTime progress = clock.steady_now();
  Clock::Duration delay = kFollowDelay;
  for (;;) {
    std::shared_ptr<jobs::JobControl> control = jobs::job_control(state, job_id);
    if (control && !control->running.load()) control.reset();
    const bool running = control != nullptr;
    if (!running && !refresh_finished(state, handle, job_id)) return;

    auto videos = jobs::list_processing_videos(store, job_id);
    if (!videos) return;
    bool changed = false;
    if (videos->empty()) {
      // A running job may still hand videos over; a finished one has nothing left to follow.
      if (!running) return;
      progress = clock.steady_now();
    } else if (clock.steady_now() - progress >= kFollowGiveUp) {
      return;
    }

    for (const jobs::ProcessingVideo& video : *videos) {
      auto job = db::load_job(store, job_id);
      if (!job) return;
      auto answer = gallery::fetch_gallery_video(*access, job->gallery_id, video.video_id);
      const bool unreachable = !answer && answer.error().kind == gallery::RefusalKind::TryLater;
      if (!unreachable && offline) {
        offline->offline.exchange(false);
        offline.reset();
      }
      std::optional<std::pair<std::string, std::optional<std::string>>> store_status;
      if (answer) {
        if (answer->status == "ready") {
          store_status.emplace("ready", std::nullopt);
        } else if (answer->status == "failed") {
          store_status.emplace("failed", answer->error.value_or(std::string(gallery::kVideoNotProcessed)));
        } else if (answer->status == "uploading") {
          store_status.emplace("failed", std::string(kStillWaitingForUpload));
        }
      } else {
        switch (answer.error().kind) {
          case gallery::RefusalKind::TryLater:
            if (control) {
              control->offline.exchange(true);
              offline = control;
            }
            break;
          case gallery::RefusalKind::PlanHold:
          case gallery::RefusalKind::NotEnabled:
          case gallery::RefusalKind::Refused:
            store_status.emplace("failed", answer.error().message);
            break;
          case gallery::RefusalKind::SignInEnded:
          case gallery::RefusalKind::NotInStudio:
            // Nothing about the video is known; whoever asks next starts a new follow.
            return;
        }
      }
      if (store_status) {
        if (!db::set_video_status(store, job_id, video.file_id, store_status->first, store_status->second)) return;
        changed = true;
      }
    }

    if (changed) {
      progress = clock.steady_now();
      // While the run goes its ticker reports.
      if (!running) {
        if (!refresh_finished(state, handle, job_id)) return;
        jobs::emit_progress_for_job(state, handle, job_id);
      }
    }

    // A plain timer: waking the job does not hurry the service.
    if (!clock.sleep_for(delay, stop)) return;
    if (changed) {
      delay = kFollowDelay;
    } else {
      auto left = jobs::list_processing_videos(store, job_id);
      if (!left) return;
      delay = left->empty() ? kFollowDelay : std::min<Clock::Duration>(delay * 3 / 2, kFollowDelayCap);
    }
  }
}

}  // namespace

void follow_video_processing(const jobs::JobsContext& state, platform::AppHandle& handle, const std::string& job_id,
                             std::stop_token stop) {
  std::shared_ptr<jobs::JobControl> offline;
  follow(state, handle, job_id, std::move(stop), offline);
  if (offline) offline->offline.exchange(false);
}

void install_video_follower(const jobs::JobsContext& state) {
  state.pipeline.follow_videos = [state](platform::AppHandle& handle, const std::string& job_id, std::stop_token stop) {
    follow_video_processing(state, handle, job_id, std::move(stop));
  };
}

}  // namespace tarnwick::pipeline
