#include "jobs/lists.h"

#include <algorithm>
#include <utility>

#include "db/job_lists.h"
#include "db/jobs.h"

namespace tarnwick::jobs {

namespace {

// A file is verified when it has a copy on a full destination and every such copy is verified.
// The full destinations' drives are the filesystems they were on when the job was made: two
// folders on one drive are one backup, however many folders there are (a destination without a
// stored filesystem, a cloud folder or one of a job made before they were stored, counts alone).
// The failures are counted by the step that failed, as the job lists them among its problems (a
// failed copy on each drive, a preview, an upload, a video, a photo the cull couldn't score, an
// original), so that history names what failed and gives the job's own numbers; "failed" is their
// sum.
constexpr std::string_view kHistorySql = R"sql(
SELECT j.id, j.created_at, j.source_label, j.gallery_id, j.gallery_title, j.status, j.job_number, j.job_name,
  (SELECT COUNT(*) FROM files f WHERE f.job_id = j.id),
  (SELECT COUNT(*) FROM destinations d WHERE d.job_id = j.id AND d.role = 'full'),
  (SELECT COUNT(DISTINCT COALESCE(d.filesystem, d.path)) FROM destinations d WHERE d.job_id = j.id AND d.role = 'full'),
  (SELECT COUNT(*) FROM files f WHERE f.job_id = j.id
     AND EXISTS (SELECT 1 FROM copies c JOIN destinations d ON d.job_id = c.job_id AND d.idx = c.dest_idx
                 WHERE c.job_id = f.job_id AND c.file_id = f.id AND d.role = 'full')
     AND NOT EXISTS (SELECT 1 FROM copies c JOIN destinations d ON d.job_id = c.job_id AND d.idx = c.dest_idx
                     WHERE c.job_id = f.job_id AND c.file_id = f.id AND d.role = 'full' AND c.status <> 'verified')),
  (SELECT COUNT(*) FROM files f WHERE f.job_id = j.id AND (f.upload_status = 'done' OR f.video_status = 'ready')),
  (SELECT COUNT(*) FROM copies c WHERE c.job_id = j.id AND c.status = 'failed'),
  (SELECT COUNT(*) FROM files f WHERE f.job_id = j.id AND f.preview_status = 'failed'),
  (SELECT COUNT(*) FROM files f WHERE f.job_id = j.id AND f.upload_status = 'failed'),
  (SELECT COUNT(*) FROM files f WHERE f.job_id = j.id AND f.video_status = 'failed'),
  (SELECT COUNT(*) FROM files f WHERE f.job_id = j.id AND f.cull_status = 'failed'),
  (SELECT COUNT(*) FROM originals o WHERE o.job_id = j.id AND o.status = 'failed')
FROM jobs j
WHERE j.hidden_at IS NULL
ORDER BY j.created_at DESC
)sql";

// Each drive's own count of verified files, in the order of its first full destination: a file
// is verified on a drive when every one of its copies in that drive's folders is. The drive is
// named by the path of its first folder.
constexpr std::string_view kVerifiedByDriveSql = R"sql(
SELECT d.path, s.verified FROM (
  SELECT drive, MIN(first) AS first, SUM(verified) AS verified FROM (
    SELECT COALESCE(d.filesystem, d.path) AS drive, MIN(d.idx) AS first, MIN(c.status = 'verified') AS verified
    FROM copies c JOIN destinations d ON d.job_id = c.job_id AND d.idx = c.dest_idx
    WHERE c.job_id = ?1 AND d.role = 'full'
    GROUP BY drive, c.file_id)
  GROUP BY drive) s
JOIN destinations d ON d.job_id = ?1 AND d.idx = s.first
ORDER BY s.first
)sql";

Result<Json> optional_text(const db::Statement& row, int column) {
  if (row.is_null(column)) return Json(nullptr);
  auto text = row.get<std::string>(column);
  if (!text) return fail(text.error());
  return Json(std::move(*text));
}

}  // namespace

std::vector<std::string> running_and_queued_job_ids(const JobsContext& state) {
  std::vector<std::string> ids = active_job_ids(state);
  std::lock_guard lock(state.queued.mutex);
  ids.insert(ids.end(), state.queued.ids.begin(), state.queued.ids.end());
  return ids;
}

Result<Json> unfinished_jobs(const JobsContext& state) {
  const std::vector<std::string> busy = running_and_queued_job_ids(state);
  auto rows = db::list_unfinished_jobs(*state.store);
  if (!rows) return fail(rows.error());
  Json out = Json::array();
  for (const db::UnfinishedJob& job : *rows) {
    if (std::find(busy.begin(), busy.end(), job.id) == busy.end()) out.push_back(job);
  }
  return out;
}

Result<Json> job_history(db::Store& store) {
  return store.read([&](db::Connection& c) -> Result<Json> {
    Json out = Json::array();
    static constexpr const char* kTextKeys[] = {"id", "createdAt", "sourceLabel", "galleryId", "galleryTitle", "status"};
    static constexpr const char* kCountKeys[] = {"files", "destinations", "drives", "verified", "published"};
    // The steps in the order the job's problems name them: "backup" is a copy to a drive.
    static constexpr const char* kFailedKeys[] = {"backup", "preview", "upload", "video", "cull", "originals"};
    auto r = c.each_row(kHistorySql, [&](const db::Statement& row) -> Result<void> {
      Json entry = Json::object();
      int column = 0;
      for (const char* key : kTextKeys) {
        auto text = row.get<std::string>(column++);
        if (!text) return fail(text.error());
        entry[key] = std::move(*text);
      }
      for (const char* key : {"jobNumber", "jobName"}) {
        auto text = optional_text(row, column++);
        if (!text) return fail(text.error());
        entry[key] = std::move(*text);
      }
      for (const char* key : kCountKeys) {
        auto n = row.get<std::int64_t>(column++);
        if (!n) return fail(n.error());
        entry[key] = *n;
      }
      std::int64_t failed = 0;
      Json failed_by = Json::object();
      for (const char* key : kFailedKeys) {
        auto n = row.get<std::int64_t>(column++);
        if (!n) return fail(n.error());
        failed += *n;
        failed_by[key] = *n;
      }
      entry["failed"] = failed;
      entry["failedBy"] = std::move(failed_by);
      out.push_back(std::move(entry));
      return {};
    });
    if (!r) return fail(r.error());
    // One drive may hold every file while another still waits for most: history says each
    // drive's count rather than the files verified on all of them alone.
    for (Json& entry : out) {
      Json by_drive = Json::array();
      if (entry["destinations"].get<std::int64_t>() > 0) {
        auto drives = c.each_row(
            kVerifiedByDriveSql,
            [&](const db::Statement& row) -> Result<void> {
              auto path = row.get<std::string>(0);
              if (!path) return fail(path.error());
              auto verified = row.get<std::int64_t>(1);
              if (!verified) return fail(verified.error());
              by_drive.push_back(Json{{"path", std::move(*path)}, {"verified", *verified}});
              return {};
            },
            entry["id"].get<std::string>());
        if (!drives) return fail(drives.error());
      }
      entry["verifiedByDrive"] = std::move(by_drive);
    }
    return out;
  });
}

// Whether a job may leave the history is decided by the registries, not by the stored status: a
// paused run still holds its job, while a job stored "paused" or "running" that no run holds any
// more (the app was closed) is only a record and may go.
Result<void> hide_job(const JobsContext& state, std::string job_id) {
  const std::vector<std::string> busy = running_and_queued_job_ids(state);
  if (std::find(busy.begin(), busy.end(), job_id) != busy.end()) {
    return fail(AppError::msg("Stop this job before removing it from history"));
  }
  auto hidden = db::mark_job_hidden(*state.store, job_id);
  if (!hidden) return fail(hidden.error());
  if (!*hidden) return fail(AppError::msg("This job is no longer in history"));
  return {};
}

}  // namespace tarnwick::jobs
