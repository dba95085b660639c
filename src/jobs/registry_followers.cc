#include "jobs/registry_followers.h"

#include <utility>

#include "platform/app_handle.h"
#include "util/task_set.h"

namespace tarnwick::jobs {

bool follower_registered(Followers& followers, std::string_view job_id) {
  std::lock_guard lock(followers.mutex);
  return followers.again.contains(std::string(job_id));
}

void ensure_follower(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id) {
  if (!state.pipeline.follow_videos) return;
  {
    std::lock_guard lock(state.followers.mutex);
    auto [it, added] = state.followers.again.try_emplace(job_id, false);
    if (!added) {
      it->second = true;
      return;
    }
  }
  bool started = state.job_tasks.spawn("video-follow", [state, &handle, job_id](std::stop_token stop) {
    for (;;) {
      state.pipeline.follow_videos(handle, job_id, stop);
      std::lock_guard lock(state.followers.mutex);
      auto it = state.followers.again.find(job_id);
      // An "again" that arrived while the follower ran gets its round; otherwise the follower
      // leaves the registry in the same step as it decides to end, so a later ensure_follower
      // either finds it still here (and is served by the extra round) or starts a new one.
      if (it != state.followers.again.end() && it->second && !stop.stop_requested()) {
        it->second = false;
        continue;
      }
      if (it != state.followers.again.end()) state.followers.again.erase(it);
      return;
    }
  });
  if (!started) {
    std::lock_guard lock(state.followers.mutex);
    state.followers.again.erase(job_id);
  }
}

void resume_followers(const JobsContext& state, platform::AppHandle& handle, const std::vector<std::string>& job_ids) {
  for (const std::string& id : job_ids) {
    if (!follower_registered(state.followers, id)) ensure_follower(state, handle, id);
  }
}

Result<std::vector<ProcessingVideo>> list_processing_videos(db::Store& store, std::string_view job_id) {
  return store.with_conn([&](db::Connection& c) -> Result<std::vector<ProcessingVideo>> {
    std::vector<ProcessingVideo> out;
    auto r = c.each_row(
        "SELECT id, video_id FROM files WHERE job_id = ?1 AND video_status = 'processing' AND video_id IS NOT NULL "
        "ORDER BY id",
        [&](const db::Statement& row) -> Result<void> {
          auto id = row.get<std::int64_t>(0);
          if (!id) return fail(id.error());
          auto video = row.get<std::string>(1);
          if (!video) return fail(video.error());
          out.push_back({*id, std::move(*video)});
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return out;
  });
}

}  // namespace tarnwick::jobs
