// The video followers' registry: which jobs have a follower polling the gallery service for
// their videos still processing, and starting the missing ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "jobs/registry.h"

namespace tarnwick::jobs {

// Whether a follower is registered for exactly this job id (byte for byte).
bool follower_registered(Followers& followers, std::string_view job_id);

// When the job has a follower, asks it to poll once more; otherwise registers one and starts
// the pipeline's follower task for it, which is unregistered when the task returns. Does
// nothing when this build has no follower (PipelineHooks::follow_videos is empty).
void ensure_follower(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id);

// Starts a follower for every listed job that has none; a job that has one is left alone (it
// is not asked for an extra round).
void resume_followers(const JobsContext& state, platform::AppHandle& handle, const std::vector<std::string>& job_ids);

struct ProcessingVideo {
  std::int64_t file_id = 0;
  std::string video_id;
  bool operator==(const ProcessingVideo&) const = default;
};

// The job's videos the gallery service is still processing, by file id.
Result<std::vector<ProcessingVideo>> list_processing_videos(db::Store& store, std::string_view job_id);

}  // namespace tarnwick::jobs
