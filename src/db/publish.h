// How each file moves through the gallery side of a job: preview, publishing, video upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/records.h"
#include "db/store.h"

namespace tarnwick::db {

// Sets preview status, path and error together (absent ones store NULL).
Result<void> set_preview_status(Store& store, std::string_view job_id, std::int64_t file_id, std::string_view status,
                                const std::optional<std::string>& path, const std::optional<std::string>& error);
// Records a publish result; "done" stamps uploaded_at and, once, the job's first_visible_at. An
// absent asset id keeps the stored one.
Result<void> set_upload_status(Store& store, std::string_view job_id, std::int64_t file_id, std::string_view status,
                               const std::optional<std::string>& asset_id, const std::optional<std::string>& error);
// The no-row error when the file does not exist.
Result<VideoUploadInfo> video_upload_info(Store& store, std::string_view job_id, std::int64_t file_id);
// "ready" stamps the job's first_visible_at once.
Result<void> set_video_status(Store& store, std::string_view job_id, std::int64_t file_id, std::string_view status,
                              const std::optional<std::string>& error);
// Holds the job's waiting ('pending' or 'uploading') videos with the status, error and plan page.
Result<void> hold_videos(Store& store, std::string_view job_id, std::string_view status, std::string_view error,
                         const std::optional<std::string>& upgrade_url);
// Jobs with a video the gallery service is still processing (and that has a video id).
Result<std::vector<std::string>> jobs_with_processing_videos(Store& store);

// Reads for the pairing re-plan, on the connection of its transaction.
struct JpegPartner {
  std::int64_t id = 0;
  std::string upload_status;
};
// The job's JPEG files by pair key; of two with one key, the later one read wins.
Result<std::unordered_map<std::string, JpegPartner>> jpeg_partners(Connection& conn, std::string_view job_id);
Result<std::int64_t> count_plan_held(Connection& conn, std::string_view job_id);

}  // namespace tarnwick::db
