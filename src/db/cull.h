// The store's side of culling: per-photo measurements, the cull and face columns of files, the
// judge's verdicts, the judge worker and the background re-cull pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/judge_reply.h"
#include "db/records.h"
#include "db/store.h"

namespace tarnwick::db {

// The model id stored with every verdict.
inline constexpr std::string_view kJudgeModelId = "gemma-4-e4b-it@a69f018d";

// What list_cull_rows reads of each photo's signals.
enum class CullRowRead {
  Whole,
  // Without the embedding and the faces, which only deciding the picks needs: a view served
  // from cached picks reads a 5,000-photo job in a fraction of the time.
  WithoutMeasurements,
};

// Every culled file of the job (cull_status not 'n/a') with its signals, by id.
Result<std::vector<CullRow>> list_cull_rows(Store& store, std::string_view job_id,
                                            CullRowRead read = CullRowRead::Whole);
// Inserts or replaces the photo's signals whole; fails when the file does not exist.
Result<void> save_cull_signals(Store& store, std::string_view job_id, std::int64_t file_id, const CullSignals& signals);
// Sets the cull status and error; "done" and "failed" stamp the job's cull times once.
Result<void> set_cull_status(Store& store, std::string_view job_id, std::int64_t file_id, std::string_view status,
                             const std::optional<std::string>& error);
Result<FaceCounts> face_counts(Store& store, std::string_view job_id, std::int64_t file_id);
Result<void> set_face_counts(Store& store, std::string_view job_id, std::int64_t file_id, const FaceCounts& counts);
Result<void> set_cull_place(Store& store, std::string_view job_id, std::int64_t file_id,
                            const std::optional<std::string>& place);
Result<std::uint8_t> file_rotate(Store& store, std::string_view job_id, std::int64_t file_id);
Result<void> set_rotate_straighten(Store& store, std::string_view job_id, std::int64_t file_id, std::uint8_t rotate,
                                   float straighten);
Result<std::vector<ReviewItem>> list_review_files(Store& store, std::string_view job_id);

// The faces column's text: compact JSON, shortest round-trip numbers, null for non-finite ones.
std::string faces_to_json(const std::vector<FaceSignal>& faces);
// Nothing when the text is not a readable list (the photo then counts as not measured).
std::optional<std::vector<FaceSignal>> faces_from_json(std::string_view text);
// The embedding column: 4 little-endian bytes per float; trailing bytes ignored.
std::vector<std::uint8_t> embedding_to_blob(const std::vector<float>& embedding);
std::vector<float> embedding_from_blob(const std::vector<std::uint8_t>& blob);

// Asks the local judge about one photo (the judge server fills this in).
using JudgePhoto = std::function<JudgeResult(const std::filesystem::path& photo, std::optional<FileKind> kind)>;

// One judge worker over a shared list of rows; several may run at once.
struct JudgeWorkerContext {
  std::atomic<std::size_t>& next_index;
  const std::vector<CullRow>& rows;
  const std::vector<std::string>& destinations;  // the job's destination paths in order
  const JobRecord& job;
  Store& store;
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
void save_judge_result(JudgeWorkerContext& context);

// What the cull worker did with one file.
enum class CullOutcome { Done, WaitingForModel };
using CullWorker = std::function<Result<CullOutcome>(Store& store, const JobRecord& job,
                                                     const std::vector<std::string>& destinations, const FileRow& file)>;
// Re-culls the files left waiting for the model, and done files without measured faces, of
// every culled job; the first store error or unloadable job ends the pass.
Result<void> cull_backlog_files(Store& store, const CullWorker& cull_worker);

}  // namespace tarnwick::db
