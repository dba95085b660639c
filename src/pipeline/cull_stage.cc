#include "pipeline/cull_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "cull/cull_worker.h"
#include "pipeline/pause_gate.h"

namespace tarnwick::pipeline {

std::size_t cull_worker_count(unsigned processors) {
  if (processors == 0) return 2;
  return std::clamp<std::size_t>(processors / 8, 2, 8);
}

Result<void> cull_stage(const CullTask& task, Receiver<std::int64_t> queue, std::stop_token stop, const Clock& clock) {
  while (auto id = queue.recv(stop)) {
    if (!wait_while_paused(task.control, stop, clock)) return {};
    auto found = task.files.find(*id);
    if (found == task.files.end()) {
      return fail(AppError::msg(fmt::format("File {} of this job is missing from the pass's file list", *id)));
    }
    Result<bool> outcome = false;
    try {
      outcome = cull::cull_worker(task.store, task.job, task.destinations, found->second, task.cull,
                                  task.previews_dir, clock);
    } catch (const std::exception& e) {
      return fail(AppError::msg(fmt::format("Cull task crashed: {}", e.what())));
    } catch (...) {
      return fail(AppError::msg("Cull task crashed: unknown exception"));
    }
    // A stop during the cull leaves the photo as stored; the next run culls it again.
    if (task.control.stopped.load() || stop.stop_requested()) return {};
    Result<void> recorded =
        outcome ? cull::record_cull_outcome(task.store, task.cull, task.job.id, *id,
                                            *outcome ? "waiting_model" : "done", std::nullopt)
                : cull::record_cull_outcome(task.store, task.cull, task.job.id, *id, "failed", outcome.error().text());
    if (!recorded) return recorded;
  }
  return {};
}

}  // namespace tarnwick::pipeline
