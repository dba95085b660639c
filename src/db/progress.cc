#include "db/progress.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/publish.h"

namespace tarnwick::db {
namespace {

// The first four columns only order the list: the part, then the file, then the destination
// of a failed copy, then the key of an original. Without them a LIMIT would cut the list at a
// place that depends on the query plan, and the page would see items come and go between two
// snapshots of an unchanged job.
constexpr std::string_view kAttentionItems = R"sql(
SELECT 1 AS part, f.id AS sort_id, c.dest_idx AS sort_dest, '' AS sort_key,
  f.id, f.rel_path, 'backup', COALESCE(c.error, 'Copy failed'), c.dest_idx,
  (f.upload_status = 'done' OR f.video_status = 'ready'), NULL
FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id
WHERE c.job_id = ?1 AND c.status = 'failed'
UNION ALL
SELECT 2, id, 0, '', id, rel_path, 'preview', COALESCE(preview_error, 'Preview failed'), NULL, 0, NULL
FROM files WHERE job_id = ?1 AND preview_status = 'failed'
UNION ALL
SELECT 3, id, 0, '', id, rel_path, 'upload', COALESCE(upload_error, 'Upload failed'), NULL, 0, NULL
FROM files WHERE job_id = ?1 AND upload_status = 'failed'
UNION ALL
SELECT 4, id, 0, '', id, rel_path, 'video', COALESCE(video_error, 'Video upload failed'), NULL, 0, NULL
FROM files WHERE job_id = ?1 AND video_status = 'failed'
UNION ALL
SELECT 5, id, 0, '', id, rel_path, 'unsupported', 'Unsupported format · backed up, no preview', NULL, 0, NULL
FROM files WHERE job_id = ?1 AND preview_status = 'unsupported'
UNION ALL
SELECT 6, id, 0, '', id, rel_path, 'plan',
  'RAW publishing is available on Pro and Studio · backed up, not published', NULL, 0, NULL
FROM files WHERE job_id = ?1 AND preview_status = 'plan'
UNION ALL
SELECT 7, id, 0, '', id, rel_path, 'plan',
  COALESCE(video_error, 'Video publishing is available on Pro and Studio · backed up, not published'),
  NULL, 0, video_upgrade_url
FROM files WHERE job_id = ?1 AND video_status = 'plan'
UNION ALL
SELECT 8, 0, 0, o.key, COALESCE(o.file_id, 0), COALESCE(f.rel_path, o.rel_path), 'originals',
  COALESCE(o.error, 'RAW original upload failed'), NULL, 0, o.upgrade_url
FROM originals o LEFT JOIN files f ON f.job_id = o.job_id AND f.id = o.file_id
WHERE o.job_id = ?1 AND o.status IN ('failed', 'held')
UNION ALL
SELECT 9, 0, 0, '', 0, folder_name, 'originals', originals_hold_error, NULL, 0, originals_hold_upgrade_url
FROM jobs
WHERE id = ?1 AND originals_hold_error IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM originals WHERE job_id = ?1 AND status IN ('failed', 'held'))
ORDER BY part, sort_id, sort_dest, sort_key
LIMIT ?2
)sql";

// ?2 is the mode's word; the RAW filter is the same in the count of files and of originals.
constexpr std::string_view kOriginalsSummary = R"sql(
WITH archived AS (
  SELECT
    COALESCE(SUM(o.status = 'complete'), 0) AS uploaded,
    COALESCE(SUM(o.status IN ('pending', 'uploading')), 0) AS pending,
    COALESCE(SUM(o.status = 'held'), 0) AS held,
    COALESCE(SUM(o.status = 'failed'), 0) AS failed
  FROM originals o JOIN files f ON f.job_id = o.job_id AND f.id = o.file_id
  WHERE o.job_id = ?1 AND f.kind = 'raw'
    AND (?2 = 'full' OR (?2 = 'split' AND f.cull_place IS NOT NULL) OR (?2 = 'selects' AND f.cull_place = 'selects'))
)
SELECT
  (SELECT originals_hold_error FROM jobs WHERE id = ?1),
  (SELECT count(*) FROM files f WHERE f.job_id = ?1 AND f.kind = 'raw'
     AND (?2 = 'full' OR (?2 = 'split' AND f.cull_place IS NOT NULL) OR (?2 = 'selects' AND f.cull_place = 'selects'))),
  uploaded, pending, held, failed,
  (SELECT error FROM originals WHERE job_id = ?1 AND status IN ('held', 'failed') AND error IS NOT NULL
     ORDER BY key LIMIT 1)
FROM archived
)sql";

constexpr std::string_view kVideoItems = R"sql(
SELECT id, rel_path, video_status, size,
  CASE WHEN video_status IN ('processing', 'ready') THEN size ELSE video_sent END
FROM files
WHERE job_id = ?1 AND video_status IN ('pending', 'uploading', 'processing', 'ready', 'failed')
ORDER BY CASE video_status WHEN 'uploading' THEN 0 WHEN 'processing' THEN 1 WHEN 'failed' THEN 2
                           WHEN 'pending' THEN 3 ELSE 4 END,
         id
LIMIT 50
)sql";

// The one statement of each video mode: which waiting or held videos move, and where to.
std::string_view video_replan_sql(VideoMode mode) {
  switch (mode) {
    case VideoMode::Publish:
      return "UPDATE files SET video_status = 'pending', video_error = NULL, video_upgrade_url = NULL "
             "WHERE job_id = ?1 AND video_status IN ('off', 'plan')";
    case VideoMode::PlanHeld:
      return "UPDATE files SET video_status = 'plan', video_error = NULL, video_upgrade_url = NULL "
             "WHERE job_id = ?1 AND video_status IN ('off', 'pending', 'uploading', 'failed')";
    case VideoMode::Off: break;
  }
  return "UPDATE files SET video_status = 'off', video_error = NULL, video_upgrade_url = NULL "
         "WHERE job_id = ?1 AND video_status IN ('plan', 'pending', 'uploading', 'failed')";
}

// Adds one file to the job's counts; the conditions are those of JobCounts, field by field.
void count_file(JobCounts& n, std::string_view preview, std::string_view upload, std::string_view video,
                std::string_view cull, std::int64_t size, std::int64_t sent) {
  ++n.total_files;
  n.photos += upload != "n/a";
  n.previews_done += preview == "done";
  n.previews_failed += preview == "failed";
  n.unsupported += preview == "unsupported";
  n.uploads_done += upload == "done";
  n.uploads_failed += upload == "failed";
  n.paired += preview == "paired";
  n.review_waiting += upload == "review" && preview == "done";
  n.plan_held += preview == "plan";
  const bool ready = video == "ready";
  const bool processing = video == "processing";
  const bool failed = video == "failed";
  const bool sending = video == "pending" || video == "uploading" || failed;
  if (ready || processing || sending) {
    ++n.videos;
    n.video_bytes += size;
    // Once the host has the whole video, all of it counts as sent whatever was last recorded.
    n.video_bytes_sent += ready || processing ? size : sent;
  }
  n.videos_ready += ready;
  n.videos_processing += processing;
  n.videos_failed += failed;
  n.videos_held += video == "plan";
  n.cull_done += cull == "done";
  n.cull_waiting += cull == "waiting_model";
  n.cull_failed += cull == "failed";
}

// One prepared single-file update, run once per file of the re-plan.
class FileUpdate {
 public:
  static Result<FileUpdate> prepare(Connection& c, std::string_view sql) {
    auto stmt = c.prepare(sql);
    if (!stmt) return fail(stmt.error());
    return FileUpdate(std::move(*stmt));
  }

  template <class... Args>
  Result<void> run(const Args&... args) {
    if (auto b = stmt_.bind(args...); !b) return b;
    auto done = stmt_.run();
    auto reset = stmt_.reset();
    if (!done) return done;
    return reset;
  }

 private:
  explicit FileUpdate(Statement stmt) : stmt_(std::move(stmt)) {}
  Statement stmt_;
};

struct RawFile {
  std::int64_t id = 0;
  std::string rel_path;
};

Result<std::int64_t> replan(Connection& c, std::string_view job_id, bool raw_allowed, VideoMode video_mode) {
  bool review = false;
  std::string pair_mode;
  auto job = c.one_row(
      "SELECT review, pair_mode FROM jobs WHERE id = ?1",
      [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        review = r.next<bool>();
        pair_mode = r.next<std::string>();
        return r.status();
      },
      job_id);
  if (!job) return fail(job.error());
  const std::string_view requeue = review ? "review" : "pending";

  // Only a job that prefers RAW lets its RAW files stand in for their JPEG partners.
  using Partners = std::unordered_map<std::string, JpegPartner>;
  const Result<Partners> partners = pair_mode == "raw" ? jpeg_partners(c, job_id) : Result<Partners>(Partners{});
  if (!partners) return fail(partners.error());

  // Every file to move is read before the first change, so a change cannot make a file match
  // the selection a second time.
  std::vector<RawFile> raws;
  auto read = c.each_row(
      raw_allowed ? "SELECT id, rel_path FROM files WHERE job_id = ?1 AND kind = 'raw' AND preview_status = 'plan' "
                    "ORDER BY id"
                  : "SELECT id, rel_path FROM files WHERE job_id = ?1 AND kind = 'raw' "
                    "AND upload_status IN ('pending', 'review', 'failed') ORDER BY id",
      [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        RawFile f;
        f.id = r.next<std::int64_t>();
        f.rel_path = r.next<std::string>();
        if (auto ok = r.status(); !ok) return ok;
        raws.push_back(std::move(f));
        return {};
      },
      job_id);
  if (!read) return fail(read.error());

  auto requeue_file = FileUpdate::prepare(
      c, "UPDATE files SET preview_status = 'pending', upload_status = ?3 WHERE job_id = ?1 AND id = ?2");
  auto pair_raw = FileUpdate::prepare(
      c, "UPDATE files SET preview_status = 'paired', upload_status = 'n/a' WHERE job_id = ?1 AND id = ?2");
  auto pair_jpeg = FileUpdate::prepare(c,
                                       "UPDATE files SET preview_status = 'paired', preview_error = NULL, "
                                       "upload_status = 'n/a', upload_error = NULL WHERE job_id = ?1 AND id = ?2");
  auto hold_raw = FileUpdate::prepare(c,
                                      "UPDATE files SET preview_status = 'plan', preview_error = NULL, "
                                      "upload_status = 'n/a', upload_error = NULL WHERE job_id = ?1 AND id = ?2");
  // A JPEG that was published in its own right stays as it is; only a stand-aside partner is
  // brought back to publish in place of its held RAW.
  auto requeue_paired_jpeg = FileUpdate::prepare(
      c,
      "UPDATE files SET preview_status = 'pending', upload_status = ?3 "
      "WHERE job_id = ?1 AND id = ?2 AND preview_status = 'paired'");
  for (auto* s : {&requeue_file, &pair_raw, &pair_jpeg, &hold_raw, &requeue_paired_jpeg}) {
    if (!*s) return fail(s->error());
  }

  for (const auto& raw : raws) {
    const JpegPartner* partner = nullptr;
    if (!partners->empty()) {
      auto it = partners->find(pair_key(raw.rel_path));
      if (it != partners->end()) partner = &it->second;
    }
    Result<void> r;
    if (raw_allowed) {
      if (partner != nullptr && partner->upload_status == "done") {
        r = pair_raw->run(job_id, raw.id);
      } else {
        if (partner != nullptr) r = pair_jpeg->run(job_id, partner->id);
        if (r) r = requeue_file->run(job_id, raw.id, requeue);
      }
    } else {
      r = hold_raw->run(job_id, raw.id);
      if (r && partner != nullptr) r = requeue_paired_jpeg->run(job_id, partner->id, requeue);
    }
    if (!r) return fail(r.error());
  }

  // A job under review publishes nothing on its own; its videos wait as they are.
  if (!review) {
    if (auto r = c.run(video_replan_sql(video_mode), job_id); !r) return fail(r.error());
  }
  return count_plan_held(c, job_id);
}

}  // namespace

Result<std::vector<DestinationCounts>> destination_progress(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<DestinationCounts>> {
    std::vector<DestinationCounts> out;
    auto dests = c.each_row(
        "SELECT idx, path, role FROM destinations WHERE job_id = ?1 ORDER BY idx",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          DestinationCounts d;
          d.idx = r.next<std::int64_t>();
          d.path = r.next<std::string>();
          d.role = destination_role_from_text(r.next<std::string>());
          if (auto ok = r.status(); !ok) return ok;
          out.push_back(std::move(d));
          return {};
        },
        job_id);
    if (!dests) return fail(dests.error());
    if (out.empty()) return out;

    // Files and copies are both read in file order, so one pass over each pairs every copy
    // with its file: looking the file up for each copy costs several times more on a large job.
    auto files = c.prepare("SELECT id, size, cull_place IS 'selects' FROM files WHERE job_id = ?1 ORDER BY id");
    if (!files) return fail(files.error());
    if (auto b = files->bind(job_id); !b) return fail(b.error());
    struct {
      std::int64_t id = 0;
      std::int64_t size = 0;
      bool selects = false;
    } file;
    bool on_file = false;
    bool more_files = true;
    // Moves the file cursor up to `file_id`; true when that file exists.
    auto reach = [&](std::int64_t file_id) -> Result<bool> {
      while (more_files && (!on_file || file.id < file_id)) {
        auto more = files->step();
        if (!more) return fail(more.error());
        on_file = more_files = *more;
        if (!*more) break;
        RowReader r(*files);
        file.id = r.next<std::int64_t>();
        file.size = r.next<std::int64_t>();
        file.selects = r.next<bool>();
        if (auto ok = r.status(); !ok) return fail(ok.error());
      }
      return on_file && file.id == file_id;
    };

    auto copies = c.each_row(
        "SELECT file_id, dest_idx, CASE status WHEN 'verified' THEN 1 WHEN 'failed' THEN 2 ELSE 0 END "
        "FROM copies WHERE job_id = ?1 ORDER BY file_id, dest_idx",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          const auto file_id = r.next<std::int64_t>();
          const auto dest_idx = r.next<std::int64_t>();
          const auto state = r.next<std::int64_t>();
          if (auto ok = r.status(); !ok) return ok;
          auto found = reach(file_id);
          if (!found) return fail(found.error());
          if (!*found) return {};  // a copy without its file counts nowhere
          auto d = std::find_if(out.begin(), out.end(), [&](const DestinationCounts& x) { return x.idx == dest_idx; });
          if (d == out.end()) return {};
          // A Selects destination owes only the copies of photos placed in the selects.
          if (d->role == DestinationRole::Selects && !file.selects) return {};
          ++d->total;
          if (state == 1) {
            ++d->verified;
          } else if (state == 2) {
            ++d->failed;
          } else {
            d->bytes_left += file.size;
          }
          return {};
        },
        job_id);
    if (!copies) return fail(copies.error());
    return out;
  });
}

Result<JobCounts> job_file_counts(Store& store, std::string_view job_id) {
  // The twenty conditions are tested here rather than as twenty SQL aggregates: on a job of
  // 20,000 files the aggregates take more than twice as long as reading the rows.
  return store.with_conn([&](Connection& c) -> Result<JobCounts> {
    JobCounts n;
    auto r = c.each_row(
        "SELECT preview_status, upload_status, video_status, cull_status, size, video_sent "
        "FROM files WHERE job_id = ?1",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          const auto preview = r.next<std::string>();
          const auto upload = r.next<std::string>();
          const auto video = r.next<std::string>();
          const auto cull = r.next<std::string>();
          const auto size = r.next<std::int64_t>();
          const auto sent = r.next<std::int64_t>();
          if (auto ok = r.status(); !ok) return ok;
          count_file(n, preview, upload, video, cull, size, sent);
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return n;
  });
}

Result<std::vector<AttentionItem>> list_attention_items(Store& store, std::string_view job_id, std::int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all; a caller asking for fewer than one item
  // gets none.
  const std::int64_t bounded = std::max<std::int64_t>(limit, 0);
  return store.with_conn([&](Connection& c) -> Result<std::vector<AttentionItem>> {
    std::vector<AttentionItem> items;
    auto r = c.each_row(
        kAttentionItems,
        [&](const Statement& row) -> Result<void> {
          RowReader r(row, 4);
          AttentionItem item;
          item.file_id = r.next<std::int64_t>();
          item.rel_path = r.next<std::string>();
          item.stage = r.next<std::string>();
          item.reason = r.next<std::string>();
          item.dest_idx = r.next<std::optional<std::int64_t>>();
          item.preview_live = r.next<bool>();
          item.upgrade_url = r.next<std::optional<std::string>>();
          if (auto ok = r.status(); !ok) return ok;
          items.push_back(std::move(item));
          return {};
        },
        job_id, bounded);
    if (!r) return fail(r.error());
    return items;
  });
}

Result<OriginalsProgress> originals_summary(Store& store, std::string_view job_id, OriginalsMode mode) {
  OriginalsProgress p;
  p.mode = std::string(to_text(mode));
  if (mode == OriginalsMode::Off) return p;
  return store.with_conn([&](Connection& c) -> Result<OriginalsProgress> {
    std::optional<std::string> hold;
    std::optional<std::string> first_error;
    auto r = c.one_row(
        kOriginalsSummary,
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          hold = r.next<std::optional<std::string>>();
          p.total = r.next<std::int64_t>();
          p.uploaded = r.next<std::int64_t>();
          p.pending = r.next<std::int64_t>();
          p.held = r.next<std::int64_t>();
          p.failed = r.next<std::int64_t>();
          first_error = r.next<std::optional<std::string>>();
          return r.status();
        },
        job_id, p.mode);
    if (!r) return fail(r.error());
    p.message = first_error ? first_error : hold;
    // While the whole job is held, every RAW original not archived and not failed waits on the
    // hold, whether or not its own row has been made yet.
    if (hold) p.held = std::max({p.total - p.uploaded - p.failed, p.held, std::int64_t{0}});
    return p;
  });
}

Result<std::pair<std::int64_t, std::int64_t>> job_active_time(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
    std::pair<std::int64_t, std::int64_t> out;
    auto r = c.one_row(
        "SELECT active_ms, (SELECT COALESCE(SUM(size), 0) FROM files WHERE job_id = ?1) FROM jobs WHERE id = ?1",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          out.first = r.next<std::int64_t>();
          out.second = r.next<std::int64_t>();
          return r.status();
        },
        job_id);
    if (!r) return fail(r.error());
    return out;
  });
}

Result<std::vector<std::string>> recent_published_previews(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> paths;
    auto r = c.each_row(
        "SELECT preview_path FROM files WHERE job_id = ?1 AND upload_status = 'done' AND preview_path IS NOT NULL "
        "ORDER BY uploaded_at DESC, id DESC LIMIT 6",
        [&](const Statement& row) -> Result<void> {
          auto path = row.get<std::string>(0);
          if (!path) return fail(path.error());
          paths.push_back(std::move(*path));
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return paths;
  });
}

Result<std::vector<VideoProgress>> list_video_items(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<VideoProgress>> {
    std::vector<VideoProgress> videos;
    auto r = c.each_row(
        kVideoItems,
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          VideoProgress v;
          v.file_id = r.next<std::int64_t>();
          v.rel_path = r.next<std::string>();
          v.status = r.next<std::string>();
          v.bytes = r.next<std::int64_t>();
          v.sent = r.next<std::int64_t>();
          if (auto ok = r.status(); !ok) return ok;
          videos.push_back(std::move(v));
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return videos;
  });
}

Result<std::optional<std::string>> video_hold_error(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<std::optional<std::string>> {
    std::optional<std::string> error;
    auto r = c.each_row(
        "SELECT video_error FROM files WHERE job_id = ?1 AND video_status = 'off' AND video_error IS NOT NULL "
        "ORDER BY id LIMIT 1",
        [&](const Statement& row) -> Result<void> {
          auto v = row.get<std::string>(0);
          if (!v) return fail(v.error());
          error = std::move(*v);
          return {};
        },
        job_id);
    if (!r) return fail(r.error());
    return error;
  });
}

Result<std::int64_t> apply_pair_mode(Store& store, std::string_view job_id, bool raw_allowed, VideoMode video_mode) {
  return store.transaction([&](Connection& c) { return replan(c, job_id, raw_allowed, video_mode); });
}

}  // namespace tarnwick::db
