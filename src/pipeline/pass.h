// One pass of a running job: a snapshot of the job, its destinations and its files; the work left
// over from earlier passes queued; one task per destination that is not a selects destination,
// the preview workers and the photo-publish workers started; and the first stage failure
// returned once every task has ended. The runner decides what follows a pass.
//
// Files travel between the stages as ids on unbounded channels. Only the task of the working
// copy's destination (the first local one; index 0 when every destination is a cloud folder)
// feeds the preview and video channels, so every preview is read from a copy that was verified on
// the user's own disk and every video is sent from one. Every channel ends when its last sender
// goes: the preview and video channels when that task ends, the publish channel when the last
// preview worker ends. The pass gives away or drops every sender it holds before it waits.
//
// A culled job is culled while it copies: its photos waiting for the cull go to the cull workers
// from the pass's backlog and as the working copy verifies them.
//
// A job with review on holds its previewed photos back until the user approves them: the pass
// puts a sender of its publish channel into the job's review slot, through which approvals hand
// photos to the running publish workers, and once the copies and previews are done it waits
// (publishing what is approved meanwhile) until no previewed photo waits for review or the job is
// stopped; then it empties the slot and lets publishing end.
//
// A cloud destination's task uploads its pending copies through the run's cloud context; a run
// without one (an application without cloud connections) fails each of those copies with
// kCloudBackupUnavailable, and the job ends "attention" with them listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cull/cull_state.h"
#include "db/records.h"
#include "jobs/job_control.h"
#include "pipeline/cloud_stage.h"
#include "pipeline/copy_stage.h"
#include "pipeline/gallery_context.h"
#include "pipeline/verified_copy.h"
#include "tus/job_uploader.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::pipeline {

// What a run hands each of its passes, made once when the run starts and shared read-only by
// every stage task of every pass of that run.
struct RunContext {
  // The store, the previews folder, the signed-in gallery access (empty for a job without a
  // gallery), the face switches and the publishing back-off.
  GalleryStageContext gallery;
  // Starts the job's RAW originals uploader, or asks the running one to look again. Empty while
  // this build has no originals uploader.
  std::function<void(const db::JobRecord&)> start_originals;
  // The job's upload context for the video host; null for a run that publishes no videos (then
  // the pass starts no video stage, and videos keep their status).
  std::shared_ptr<const tus::JobUploader> uploader;
  // Whether the account signed in now is still the run's; empty: it is. Asked by the video stage
  // at the start of each pass.
  std::function<bool()> still_signed_in;
  // The shared cull object; null: the run culls nothing, and photos keep their cull status.
  std::shared_ptr<cull::CullState> cull;
  // The run's cloud connections and folder cache; null: this run cannot back up to the cloud.
  std::shared_ptr<CloudJobContext> cloud;
  // What tests hook into each copy.
  CopyHooks copy;
  // Logical processors of the machine (0: unknown); with the job's memory, sets the number of
  // preview workers.
  unsigned processors = 0;
  const Clock* clock = &system_clock();
  // When the run began on `clock`: the copies' time is counted from here.
  Clock::SteadyTime started{};
};

// The destination whose verified copies feed the downstream stages: the working copy's (the
// first local destination), else index 0 when there are only cloud folders; none without
// destinations.
std::optional<std::size_t> feeding_destination(const std::vector<std::string>& destinations);

// What every destination task does right after it recorded a copy "verified": at the feeding
// destination (`preview`, `video` and `cull` present) a photo of a culled job whose cull status
// in the pass's snapshot is "pending" or "waiting_model" goes to the cull channel, a photo whose
// preview is still "pending" to the preview channel, and a video whose stored status is
// "pending" or "uploading" to the video channel; at any destination the originals uploader of a job that
// archives RAW originals is started or nudged. A send into a channel nobody reads is dropped; the
// file keeps its stored status for the next pass. Fails only when a video's status cannot be read.
Result<void> hand_on_verified(const RunContext& run, const db::JobRecord& job, const db::FileRow& row,
                              std::int64_t file_id, const Sender<std::int64_t>* preview,
                              const Sender<std::int64_t>* video = nullptr,
                              const Sender<std::int64_t>* cull = nullptr);

// One pass, run on the runner's thread; each stage task gets a thread of its own. Returns success
// when every task ended well (a stop, or `stop` requested by the closing program, ends them early
// with their items left as stored), else the first failure collected: a stage that fails (or
// throws: "Worker crashed: " and the cause) sets the job's `stopped` flag and wakes every waiter,
// so the other stages take no new item, and the pass returns that failure after all tasks have
// ended. A store failure while the snapshot is taken or the backlog queued ends the pass before
// any task starts. Does not write the job's status.
//
// The pass reads the card at the source its job record names. When the job's card turns up at
// another mount point (at the start, or when a stage looks again after a pause), the source is
// moved there in the store and the pass ends with `source_moved`: its record still names the old
// place, and the next pass, which reads the record again, copies from the new one.
struct PassEnd {
  bool source_moved = false;
};
Result<PassEnd> run_pass_stages(const RunContext& run, jobs::JobControl& control, const std::string& job_id,
                                std::stop_token stop = {});

}  // namespace tarnwick::pipeline
