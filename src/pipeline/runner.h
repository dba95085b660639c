// The run of one job, from the stored "running" to its final status: passes of the pass stages for
// as long as the user asks for retries between them, then "complete" or "attention" (or
// "stopped" when the job was stopped or a pass failed), the run's time added to the job's active
// time, the run flag lowered, the last ingest report of a gallery job, and the hand-off of a job
// whose cull is done. The runner copies nothing itself; all file work happens in the passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "db/records.h"
#include "jobs/registry.h"
#include "pipeline/verified_copy.h"
#include "util/clock.h"

namespace tarnwick {
struct CloudState;
namespace cull {
struct CullState;
}
namespace face {
class FaceEngine;
}
namespace platform {
class AppHandle;
}
}  // namespace tarnwick

namespace tarnwick::pipeline {

// What the runner works with: the job functions' context, the previews folder, the face engine
// (none without face models in the build), the cloud providers (none: no cloud backup) and the
// shared cull object. References into the application's state, like the jobs' context.
struct PipelineContext {
  jobs::JobsContext jobs;
  const std::filesystem::path& previews_dir;
  const std::shared_ptr<face::FaceEngine>& faces;
  const std::shared_ptr<CloudState>& cloud;
  const std::shared_ptr<cull::CullState>& cull;
};

// What the runner takes besides its context: the parts of the hand-off this build does not have
// yet, and what tests hook into the copies.
struct RunnerOptions {
  // Sorts a culled job's photos into "Selects" and "Others" on its working copy and mirrors the
  // selects, once every copy is verified and every photo culled. Empty: the selects hand-off is
  // not in this build, and the job stays as it was copied.
  std::function<void(const db::JobRecord&)> hand_off;
  CopyHooks copy;
  // The first wait after a transient failure of a cloud upload or folder request.
  Clock::Duration cloud_retry_base = std::chrono::seconds(2);
};

// The run's duration in whole milliseconds: 0 when `end` is before `start`, capped at the largest
// 64-bit value.
std::int64_t elapsed_ms(Clock::SteadyTime start, Clock::SteadyTime end);

// The runner of one run, as PipelineHooks::run calls it on the run's own thread after the
// job's status was set to "running". Ends the run with jobs::end_run (the final status, the active
// time, `running` cleared), then sends the gallery's final report and checks for the hand-off;
// "job-error" carries the sentence when a pass or the final bookkeeping failed. When `stop` is
// requested (the program is closing) it returns after the current pass without ending the run:
// the job is found "running" at the next start and stopped there.
void job_runner(const PipelineContext& state, platform::AppHandle& handle, const jobs::JobRun& run,
                std::stop_token stop, const RunnerOptions& options = {});

// Makes job_runner the pipeline's runner, so that a started job runs.
void install_job_runner(const PipelineContext& state, RunnerOptions options = {});

}  // namespace tarnwick::pipeline
