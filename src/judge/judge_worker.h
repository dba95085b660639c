// The judge's workers: threads that take the rows of one job off a shared list, ask the local
// judge about each photo and store its verdict.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/file_kind.h"
#include "db/judge_reply.h"
#include "db/records.h"
#include "db/store.h"

namespace tarnwick::judge {

// Asks the local judge about one photo (the judge server fills this in).
using JudgePhoto = std::function<JudgeResult(const std::filesystem::path& photo, std::optional<FileKind> kind)>;

// One judge worker over a shared list of rows; several may run at once.
struct JudgeWorkerContext {
  std::atomic<std::size_t>& next_index;
  const std::vector<db::CullRow>& rows;
  const std::vector<std::string>& destinations;  // the job's destination paths in order
  const db::JobRecord& job;
  db::Store& store;
  JudgePhoto judge;
  std::atomic<std::size_t>& stored;           // verdicts from a reply stored
  std::function<void()> mark_cull_picks_stale;  // the job's cached picks
  // Set when the application quits: no further row is taken, and a photo whose judging the quit
  // cut short stores nothing, so it is asked about again at the next start.
  std::stop_token stop;
};

// Judges rows until the list is used up, storing a "done" verdict per reply and a "failed" one
// (logged) per failure, whether the photo, the model's answer or the judge server failed: a job
// must finish its cull even when the judge can never run. A failed save is dropped.
void judge_rows(JudgeWorkerContext& context);

}  // namespace tarnwick::judge
