// The store's side of culling: per-photo measurements, the cull and face columns of files, the
// judge's verdicts and the files the background re-cull owes a result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
// The same rows of the listed files alone (any order, each once or more); an id that is not a
// culled file of the job is left out.
Result<std::vector<CullRow>> list_cull_rows_of(Store& store, std::string_view job_id,
                                               std::span<const std::int64_t> file_ids,
                                               CullRowRead read = CullRowRead::Whole);
// Inserts or replaces the photo's signals whole; fails when the file does not exist.
Result<void> save_cull_signals(Store& store, std::string_view job_id, std::int64_t file_id, const CullSignals& signals);
// Sets the cull status and error; "done" and "failed" stamp the job's cull times once. A
// "failed" half of a RAW+JPEG pair whose other half is in the job and not failed is stored "n/a"
// (its error kept): the other half scores, sorts and counts for the pair. A "failed" RAW first
// brings back the JPEG halves that stood aside for it (cull status "n/a" without an error, as
// insert_job stores a culled job's JPEG beside its RAW): they are "pending" again, and the RAW
// then stands aside for them. Gives those JPEG halves by id (none for every other write): the
// caller culls them in the RAW's place once their copies can be read.
Result<std::vector<std::int64_t>> set_cull_status(Store& store, std::string_view job_id, std::int64_t file_id,
                                                  std::string_view status, const std::optional<std::string>& error);
Result<FaceCounts> face_counts(Store& store, std::string_view job_id, std::int64_t file_id);
Result<void> set_face_counts(Store& store, std::string_view job_id, std::int64_t file_id, const FaceCounts& counts);
Result<void> set_cull_place(Store& store, std::string_view job_id, std::int64_t file_id,
                            const std::optional<std::string>& place);
// One photo's place, for set_cull_places.
struct CullPlace {
  std::int64_t file_id = 0;
  std::optional<std::string> place;
};
// The places of many photos in one transaction: all of them or, on a failure, none.
Result<void> set_cull_places(Store& store, std::string_view job_id, const std::vector<CullPlace>& places);
// One photo the hand-off's sort could not put in place, and the sentence that says why.
struct SortProblem {
  std::int64_t file_id = 0;
  std::string text;
};
// Replaces the job's recorded sort problems (the files' sort_problem) with these, in one
// transaction: every other file of the job is left with none.
Result<void> record_sort_problems(Store& store, std::string_view job_id, const std::vector<SortProblem>& problems);
// The same for a few of the job's files alone (`files`), whose problems become these (each one
// names a file among them); the job's other files keep what they have.
Result<void> record_sort_problems_of(Store& store, std::string_view job_id, const std::vector<std::int64_t>& files,
                                     const std::vector<SortProblem>& problems);
// The user's decision stored for the photo (its cull_override, the word as stored); none when
// there is none or the photo is not the job's.
Result<std::optional<std::string>> cull_override(Store& store, std::string_view job_id, std::int64_t file_id);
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

// Stores the judge's verdict on one photo: the reply's, marked "done", or for no reply the
// "failed" verdict (moment "other", keep 1), both with the current judge model. Gives whether the
// photo's row exists.
Result<bool> store_judge_verdict(Store& store, std::string_view job_id, std::int64_t file_id,
                                 const JudgeResult& reply);

// The files that still owe the cull a result: waiting for the model, or done without their
// faces measured (no signals row, or one saved without faces). The jobs that have any, and one
// job's such files by id, as list_files gives them.
Result<std::vector<std::string>> cull_backlog_job_ids(Store& store);
Result<std::vector<FileRow>> cull_backlog_files(Store& store, std::string_view job_id);

}  // namespace tarnwick::db
