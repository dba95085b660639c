// Starting a job's RAW originals uploader, from every place that may give it work, and the
// one-off start-up task that takes up the originals an earlier run of the program left behind.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "db/records.h"
#include "jobs/registry.h"
#include "originals/uploader_registry.h"
#include "util/clock.h"

namespace tarnwick {
namespace cull {
struct CullState;
}
namespace handoff {
struct Handoff;
}
namespace platform {
class AppHandle;
}
}  // namespace tarnwick

namespace tarnwick::originals {

// What starting an uploader works with: the job functions' context, the uploaders in a pass,
// and what the hand-off's state is read with (the hand-off, the shared cull object, the previews
// folder). References into the application's state, like the jobs' context.
struct OriginalsContext {
  jobs::JobsContext jobs;
  OriginalsUploaders& uploaders;
  const handoff::Handoff& handoff;
  const std::shared_ptr<cull::CullState>& cull;
  const std::filesystem::path& previews_dir;
};

// Starts the job's originals uploader on the job tasks when its layout is not off, it has a
// gallery, someone is signed in and its destinations can be read; a task already in a pass is
// asked for one more instead. Silent when it starts nothing. The task shows an error that ends
// a pass on the job through `handle`, and ends when the account it started with is signed out.
void spawn_originals_uploader(const OriginalsContext& state, platform::AppHandle& handle, const db::JobRecord& job);

// Installs spawn_originals_uploader as the pipeline's originals start.
void install_originals_start(const OriginalsContext& state);

// 4 s after it starts (on `clock`), starts the uploader of every job whose originals are not off
// and that is not paused, queued or running (those start theirs with their run), newest job
// first. Runs once; a store failure ends it silently, a job that cannot be read is skipped.
void originals_follow_up_task(const OriginalsContext& state, platform::AppHandle& handle, const Clock& clock,
                              std::stop_token stop);

}  // namespace tarnwick::originals
