#include "handoff/in_step.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "db/files.h"
#include "db/jobs.h"

namespace tarnwick::handoff {

void ChangesInStep::begin(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) it = jobs_.emplace(std::string(job_id), Job{}).first;
  ++it->second.storing;
  auto count = begun_.find(job_id);
  if (count == begun_.end()) count = begun_.emplace(std::string(job_id), 0).first;
  ++count->second;
}

bool ChangesInStep::note(std::string_view job_id, std::int64_t file_id, std::shared_ptr<const cull::CullView> view,
                         cull::PicksGeneration picks_seen) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) it = jobs_.emplace(std::string(job_id), Job{}).first;
  Job& job = it->second;
  if (job.storing > 0) --job.storing;
  job.files.insert(file_id);
  // Any view built after its change was stored will do: the thread reads each photo's decision
  // again. The newest noted has the freshest picks.
  job.view = std::move(view);
  job.picks_seen = picks_seen;
  if (job.following) return false;
  job.following = true;
  return true;
}

void ChangesInStep::abandon(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  if (it->second.storing > 0) --it->second.storing;
  settle(it);
}

std::optional<PhotoChanges> ChangesInStep::take(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  Job& job = it->second;
  if (job.files.empty()) {
    job.following = false;
    settle(it);
    return std::nullopt;
  }
  PhotoChanges out{{job.files.begin(), job.files.end()}, std::move(job.view), job.picks_seen};
  job.files.clear();
  return out;
}

void ChangesInStep::forget(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  it->second.files.clear();
  it->second.view.reset();
  it->second.following = false;
  settle(it);
}

void ChangesInStep::wait_until_in_step(std::string_view job_id) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  // The entry stays while anyone waits on it (settle keeps it), so the count is the waiters'.
  ++it->second.waiting;
  idle_.wait(lock, [&] {
    const Job& job = jobs_.find(job_id)->second;
    return job.storing == 0 && !job.following && job.files.empty();
  });
  it = jobs_.find(job_id);
  if (--it->second.waiting == 0) settle(it);
}

int ChangesInStep::waiting(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? 0 : it->second.waiting;
}

std::uint64_t ChangesInStep::begun(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = begun_.find(job_id);
  return it == begun_.end() ? 0 : it->second;
}

void ChangesInStep::settle(std::map<std::string, Job, std::less<>>::iterator it) {
  const Job& job = it->second;
  if (job.storing > 0 || job.following || !job.files.empty()) return;
  idle_.notify_all();
  if (job.waiting == 0) jobs_.erase(it);
}

ChangesInStep& changes_in_step() {
  // Never destroyed: a detached mirror pass may still ask a status, which waits here, while the
  // process's statics are being torn down at exit.
  static ChangesInStep* changes = new ChangesInStep();
  return *changes;
}

void wait_until_in_step(std::string_view job_id) { changes_in_step().wait_until_in_step(job_id); }

Result<void> follow_photo_changes(const InStepWork& work, const PhotoChanges& changes) {
  // A job that cannot be read has nothing on disk to follow.
  auto job = db::load_job(*work.store, work.job_id);
  if (!job || !job->cull) return {};
  auto destinations = db::destination_paths(*work.store, work.job_id);
  if (!destinations) return fail(destinations.error());
  // The noted view's picks are the job's as long as nothing changed them since; otherwise the
  // photos are placed by picks decided as every other reader now has them.
  std::shared_ptr<const cull::CullView> view = changes.view;
  if (!view || cull::picks_generation(*work.cull, work.job_id) != changes.picks_seen) {
    auto fresh = cull::build_cull_view(*work.cull, *work.store, work.previews_dir, work.job_id, *work.clock);
    if (!fresh) return fail(fresh.error());
    view = std::make_shared<const cull::CullView>(std::move(*fresh));
  }
  const HandoffJob request{*work.store, *destinations, *job, *work.cull, work.previews_dir};
  auto sorted = work.handoff.sort_changed(request, *view, changes.files);
  if (!sorted) return fail(sorted.error());
  for (const std::string& line : sorted->problems) fmt::print(stderr, "handoff: job {}: {}\n", work.job_id, line);
  if (sorted->mirror_pending) {
    work.handoff.start_mirror(work.store, *destinations, *job, work.cull, work.previews_dir);
  }
  return {};
}

void run_changes_in_step(InStepWork work) {
  ChangesInStep& changes = changes_in_step();
  while (auto round = changes.take(work.job_id)) {
    try {
      if (auto followed = follow_photo_changes(work, *round); !followed) {
        fmt::print(stderr, "handoff: job {}'s sorted folders couldn't follow its changed photos: {}\n", work.job_id,
                   followed.error().text());
      }
    } catch (const std::exception& e) {
      // The next status finds what is still to move and has the whole job sorted.
      fmt::print(stderr, "handoff: following job {}'s changed photos stopped: {}\n", work.job_id, e.what());
    }
    try {
      if (work.followed) work.followed();
    } catch (const std::exception& e) {
      fmt::print(stderr, "handoff: after following job {}'s changed photos: {}\n", work.job_id, e.what());
    }
  }
}

}  // namespace tarnwick::handoff
