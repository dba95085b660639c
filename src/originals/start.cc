/*
 * Starts the background task that uploads one job's originals. spawn_originals_uploader checks the
 * job, the account and the destinations, claims the job in the uploader registry, gathers the
 * inputs and hands them to the job tasks, where originals_uploader_loop runs. The pipeline hook
 * and the follow-up task both go through it, so the claim decides between a new task and another
 * pass of a running one.
 */
#include "originals/start.h"

#include <system_error>
#include <utility>

#include "db/files.h"
#include "db/jobs.h"
#include "db/originals.h"
#include "jobs/queue.h"
#include "jobs/snapshot.h"
#include "originals/handoff_reader.h"
#include "originals/part_transfer.h"
#include "originals/uploader.h"
#include "util/http.h"
#include "util/task_set.h"

namespace tarnwick::originals {

void spawn_originals_uploader(const OriginalsContext& state, platform::AppHandle& handle, const db::JobRecord& job) {
  if (job.originals == db::OriginalsMode::Off || job.gallery_id.empty()) return;
  std::shared_ptr<jobs::GalleryAccount> account = jobs::gallery_account_of(state.jobs);
  auto connection = account->signed_in_connection();
  if (!connection) return;
  auto destinations = db::destination_paths(*state.jobs.store, job.id);
  if (!destinations) return;
  // Claimed after the checks that can return early, because from here on each way out must release
  // the claim or leave it with the task.
  if (!claim_originals_uploader(state.uploaders, job.id)) return;

  UploaderInputs in;
  in.job = job;
  in.destinations = std::move(*destinations);
  in.store = state.jobs.store;
  in.link = {{connection->server, connection->token, state.jobs.gallery_client}, nullptr, &jobs::clock_of(state.jobs),
             state.jobs.blocking};
  in.registry = &state.uploaders;
  in.handoff = originals_handoff_reader(state, in.destinations);
  // Compares with copies of the server and token taken at the start, so signing in again with
  // another token ends the task too.
  in.still_signed_in = [account, server = connection->server, token = connection->token] {
    auto now = account->signed_in_connection();
    return now && now->server == server && now->token == token;
  };
  in.report_error = [&handle, id = job.id](const std::string& message) { jobs::emit_job_error(handle, id, message); };
  // While the job runs its ticker reports the originals with everything else.
  in.progressed = [jobs_context = state.jobs, &handle, id = job.id] {
    jobs::emit_progress_for_job(jobs_context, handle, id);
  };
  // A spawn can fail by returning false or by throwing; both end in the release below. That
  // release reads job.id because `in` may already have been moved into the task.
  bool started = false;
  try {
    // The part client is made by the task, not by every start request: most requests (one per
    // verified copy) only ask a running task for another pass.
    started = state.jobs.job_tasks.spawn("originals", [in = std::move(in)](std::stop_token stop) mutable {
      auto parts = http::Client::build(part_client_settings());
      if (!parts) {
        release_originals_uploader(*in.registry, in.job.id);
        return;
      }
      in.link.parts = std::move(*parts);
      originals_uploader_loop(in, stop);
    });
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) {
    // No task owns the claim: give it back, so a later start is not taken for a running one.
    release_originals_uploader(state.uploaders, job.id);
  }
}

void install_originals_start(const OriginalsContext& state) {
  // The copied context still holds references, so the application's state must outlive the hook.
  state.jobs.pipeline.start_originals = [state](platform::AppHandle& handle, const db::JobRecord& job) {
    spawn_originals_uploader(state, handle, job);
  };
}

void originals_follow_up_task(const OriginalsContext& state, platform::AppHandle& handle, const Clock& clock,
                              std::stop_token stop) {
  if (!clock.sleep_for(std::chrono::seconds(4), stop)) return;
  auto ids = db::jobs_with_originals(*state.jobs.store);
  if (!ids) return;
  for (const std::string& id : *ids) {
    if (stop.stop_requested()) return;
    auto job = db::load_job(*state.jobs.store, id);
    if (!job || job->status == "paused" || job->status == "queued" || job->status == "running") continue;
    spawn_originals_uploader(state, handle, *job);
  }
}

}  // namespace tarnwick::originals
