// What the job progress snapshot and the finished-status rule sum up, and the re-plan of which
// photos and videos may be published.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/progress_totals.h"
#include "db/records.h"
#include "db/store.h"

namespace tarnwick::db {

// Each destination of the job with its copies counted; the Connection forms run on a connection
// the caller has locked, so that several reads can share one hold of the lock (read_job_state).
Result<std::vector<DestinationCounts>> destination_progress(Store& store, std::string_view job_id);
Result<std::vector<DestinationCounts>> destination_progress(Connection& c, std::string_view job_id);
Result<JobCounts> job_file_counts(Store& store, std::string_view job_id);
// The counts of JobCounts over the job's file totals.
JobCounts count_job_files(const std::vector<FileTotal>& totals);
// At most `limit` items, part by part in a fixed order and, within a part, by file id (then
// destination index, or originals key).
Result<std::vector<AttentionItem>> list_attention_items(Store& store, std::string_view job_id, std::int64_t limit);
Result<OriginalsProgress> originals_summary(Store& store, std::string_view job_id, OriginalsMode mode);
// The same over file totals already read on the locked connection.
Result<OriginalsProgress> originals_summary(Connection& c, std::string_view job_id, OriginalsMode mode,
                                            const std::vector<FileTotal>& files);
// (active_ms, total bytes of the job's files); the no-row error for a missing job.
Result<std::pair<std::int64_t, std::int64_t>> job_active_time(Store& store, std::string_view job_id);
// At most 6 preview paths of published photos, newest first.
Result<std::vector<std::string>> recent_published_previews(Store& store, std::string_view job_id);
// At most 50 videos, uploading first, then processing, failed, pending, ready.
Result<std::vector<VideoProgress>> list_video_items(Store& store, std::string_view job_id);
Result<std::optional<std::string>> video_hold_error(Store& store, std::string_view job_id);

// Re-plans RAW/JPEG publishing and videos in one transaction; gives the number of the job's
// files held by the plan afterwards.
Result<std::int64_t> apply_pair_mode(Store& store, std::string_view job_id, bool raw_allowed, VideoMode video_mode);

}  // namespace tarnwick::db
