#include "db/publish.h"

#include "util/text.h"

namespace tarnwick::db {
namespace {

// The job's first_visible_at marks the first moment anything of the job could be seen in the
// gallery; the NULL guard in the statement keeps the first stamp whoever writes later.
Result<void> stamp_first_visible(Connection& c, std::string_view job_id) {
  return c.run("UPDATE jobs SET first_visible_at = ?2 WHERE id = ?1 AND first_visible_at IS NULL", job_id,
               now_rfc3339());
}

}  // namespace

Result<void> set_preview_status(Store& store, std::string_view job_id, std::int64_t file_id, std::string_view status,
                                const std::optional<std::string>& path, const std::optional<std::string>& error) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE files SET preview_status = ?3, preview_path = ?4, preview_error = ?5 WHERE job_id = ?1 AND id = ?2",
        job_id, file_id, status, path, error);
  });
}

Result<void> set_upload_status(Store& store, std::string_view job_id, std::int64_t file_id, std::string_view status,
                               const std::optional<std::string>& asset_id, const std::optional<std::string>& error) {
  const bool done = status == "done";
  const std::optional<std::string> uploaded_at = done ? std::optional(now_rfc3339()) : std::nullopt;
  return store.with_conn([&](Connection& c) -> Result<void> {
    // A failure after an earlier success keeps the gallery id and the time of that success: the
    // photo is still in the gallery under that id.
    auto w = c.run(
        "UPDATE files SET upload_status = ?3, asset_id = COALESCE(?4, asset_id), upload_error = ?5, "
        "uploaded_at = COALESCE(?6, uploaded_at) WHERE job_id = ?1 AND id = ?2",
        job_id, file_id, status, asset_id, error, uploaded_at);
    if (!w) return w;
    // A file that is not in the store published nothing of this job.
    if (!done || c.changes() == 0) return {};
    return stamp_first_visible(c, job_id);
  });
}

Result<VideoUploadInfo> video_upload_info(Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](Connection& c) -> Result<VideoUploadInfo> {
    VideoUploadInfo info;
    auto r = c.one_row(
        "SELECT rel_path, dest_rel, size, modified_ns, video_upload_url, video_upload_stream, video_upload_length, "
        "video_sent, video_reach FROM files "
        "WHERE job_id = ?1 AND id = ?2",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          info.rel_path = r.next<std::string>();
          info.dest_rel = r.next<std::optional<std::string>>();
          info.size = r.next<std::int64_t>();
          info.modified_ns = r.next<std::optional<std::int64_t>>();
          info.video_upload_url = r.next<std::optional<std::string>>();
          info.video_upload_stream = r.next<std::optional<std::string>>();
          info.video_upload_length = r.next<std::optional<std::int64_t>>();
          info.video_sent = r.next<std::int64_t>();
          info.video_reach = r.next<std::optional<std::int64_t>>();
          return r.status();
        },
        job_id, file_id);
    if (!r) return fail(r.error());
    return info;
  });
}

Result<void> set_video_status(Store& store, std::string_view job_id, std::int64_t file_id, std::string_view status,
                              const std::optional<std::string>& error) {
  return store.with_conn([&](Connection& c) -> Result<void> {
    auto w = c.run("UPDATE files SET video_status = ?3, video_error = ?4 WHERE job_id = ?1 AND id = ?2", job_id,
                   file_id, status, error);
    if (!w) return w;
    if (status != "ready" || c.changes() == 0) return {};
    return stamp_first_visible(c, job_id);
  });
}

Result<void> hold_videos(Store& store, std::string_view job_id, std::string_view status, std::string_view error,
                         const std::optional<std::string>& upgrade_url) {
  return store.with_conn([&](Connection& c) {
    return c.run(
        "UPDATE files SET video_status = ?2, video_error = ?3, video_upgrade_url = ?4 "
        "WHERE job_id = ?1 AND video_status IN ('pending', 'uploading')",
        job_id, status, error, upgrade_url);
  });
}

Result<std::vector<std::string>> jobs_with_processing_videos(Store& store) {
  return store.with_conn([&](Connection& c) {
    return c.column<std::string>(
        "SELECT DISTINCT job_id FROM files WHERE video_status = 'processing' AND video_id IS NOT NULL");
  });
}

Result<std::unordered_map<std::string, JpegPartner>> jpeg_partners(Connection& conn, std::string_view job_id) {
  // Read in id order so that, of two JPEG files with one key, the later file is the partner
  // every time, not whichever the query plan happened to meet last.
  std::unordered_map<std::string, JpegPartner> partners;
  auto r = conn.each_row(
      "SELECT id, rel_path, upload_status FROM files WHERE job_id = ?1 AND kind = 'jpeg' ORDER BY id",
      [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        JpegPartner p;
        p.id = r.next<std::int64_t>();
        auto rel_path = r.next<std::string>();
        p.upload_status = r.next<std::string>();
        if (auto ok = r.status(); !ok) return ok;
        partners.insert_or_assign(pair_key(rel_path), std::move(p));
        return {};
      },
      job_id);
  if (!r) return fail(r.error());
  return partners;
}

Result<std::int64_t> count_plan_held(Connection& conn, std::string_view job_id) {
  return conn.scalar<std::int64_t>("SELECT count(*) FROM files WHERE job_id = ?1 AND preview_status = 'plan'", job_id);
}

}  // namespace tarnwick::db
