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

namespace {

enum class Culled { Recorded, Stopped };

// Culls one photo of the pass and records its outcome; adds to `taking_over` the halves of its
// pair that its failure brought back.
Result<Culled> cull_and_record(const CullTask& task, std::int64_t id, std::stop_token stop, const Clock& clock,
                               std::vector<std::int64_t>& taking_over) {
  auto found = task.files.find(id);
  if (found == task.files.end()) {
    return fail(AppError::msg(fmt::format("File {} of this job is missing from the pass's file list", id)));
  }
  Result<bool> outcome = false;
  try {
    outcome = cull::cull_worker(task.store, task.job, task.destinations, found->second, task.cull, task.previews_dir,
                                clock);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Cull task crashed: {}", e.what())));
  } catch (...) {
    return fail(AppError::msg("Cull task crashed: unknown exception"));
  }
  // A stop during the cull leaves the photo as stored; the next run culls it again.
  if (task.control.stopped.load() || stop.stop_requested()) return Culled::Stopped;
  // Through record_cull_outcome: the picks and the judge hear of it only once it is stored.
  auto recorded = outcome ? cull::record_cull_outcome(task.store, task.cull, task.job.id, id,
                                                      *outcome ? "waiting_model" : "done", std::nullopt)
                          : cull::record_cull_outcome(task.store, task.cull, task.job.id, id, "failed",
                                                      outcome.error().text());
  if (!recorded) return fail(recorded.error());
  taking_over.insert(taking_over.end(), recorded->begin(), recorded->end());
  return Culled::Recorded;
}

}  // namespace

Result<void> cull_stage(const CullTask& task, Receiver<std::int64_t> queue, std::stop_token stop, const Clock& clock) {
  // Halves taking over for a failed RAW whose copies were not yet verified when it failed. Their
  // hand-on found them standing aside, so no other worker culls them: this one does, once the
  // channel ends, when every copy of the pass has been made.
  std::vector<std::int64_t> later;
  // Culls `id`, and at once each half taking over for it whose copy can be read now.
  const auto cull_with_takeovers = [&](std::int64_t id) -> Result<Culled> {
    std::vector<std::int64_t> next{id};
    while (!next.empty()) {
      const std::int64_t current = next.back();
      next.pop_back();
      std::vector<std::int64_t> taking_over;
      auto culled = cull_and_record(task, current, stop, clock, taking_over);
      if (!culled || *culled == Culled::Stopped) return culled;
      for (const std::int64_t half : taking_over) {
        auto readable = task.readable ? task.readable(half) : Result<bool>(true);
        if (!readable) return fail(readable.error());
        (*readable ? next : later).push_back(half);
      }
    }
    return Culled::Recorded;
  };

  while (auto id = queue.recv(stop)) {
    if (!wait_while_paused(task.control, stop, clock)) return {};
    auto culled = cull_with_takeovers(*id);
    if (!culled) return fail(culled.error());
    if (*culled == Culled::Stopped) return {};
  }
  if (task.control.stopped.load() || stop.stop_requested()) return {};
  // A half whose copy is still not verified stays "pending" for the next pass.
  for (const std::int64_t half : later) {
    if (!wait_while_paused(task.control, stop, clock)) return {};
    auto readable = task.readable ? task.readable(half) : Result<bool>(true);
    if (!readable) return fail(readable.error());
    if (!*readable) continue;
    auto culled = cull_with_takeovers(half);
    if (!culled) return fail(culled.error());
    if (*culled == Culled::Stopped) return {};
  }
  return {};
}

}  // namespace tarnwick::pipeline
