#include "db/progress.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/files.h"
#include "db/progress_totals.h"
#include "db/publish.h"

namespace tarnwick::db {
namespace {

// The attention list, one statement per part in the list's order. Each reads its part in a
// fixed order (file, then destination of a failed copy, or key of an original) and stops at the
// number of items still wanted; without the order a LIMIT would cut at a place that depends on
// the query plan, and the page would see items come and go between two snapshots of an
// unchanged job. Each part is read through a partial index that holds only its rows in that
// order (see the store's indexes), so a part costs the items it gives, not the job's size: a job
// of 200,000 files with every RAW held by the plan still reads 50 rows.
//
// A part is read in batches that each take the store lock on their own and go on after the
// last item of the one before (its key, ?3 and ?4). On a connection that has just opened, each
// item's rows come from the disk or the system's cache, and 50 of them at once kept the copy
// waiting for several milliseconds; a batch keeps that wait short. An item that changes between
// two batches shows as it would in the next snapshot; none is shown twice.
enum class AttentionKey { Text, FileDest, File, None };

struct AttentionPart {
  std::string_view sql;
  AttentionKey key;
};

constexpr AttentionPart kAttentionParts[] = {
    {R"sql(
SELECT 0, source_label, 'run', stop_reason, NULL, 0, NULL, NULL FROM jobs WHERE id = ?1 AND stop_reason IS NOT NULL
LIMIT ?2
)sql", AttentionKey::None},
    {R"sql(
SELECT 0, source_label, 'source', source_problem, NULL, 0, NULL, NULL FROM jobs
WHERE id = ?1 AND source_problem IS NOT NULL LIMIT ?2
)sql", AttentionKey::None},
    {R"sql(
SELECT 0, rel_path, 'source', reason, NULL, 0, NULL, rel_path
FROM left_behind WHERE job_id = ?1 AND (?3 IS NULL OR rel_path > ?3) ORDER BY rel_path LIMIT ?2
)sql", AttentionKey::Text},
    {R"sql(
SELECT id, rel_path, 'source', read_problem, NULL, 0, NULL, NULL
FROM files WHERE job_id = ?1 AND read_problem IS NOT NULL AND id > ?3 ORDER BY id LIMIT ?2
)sql", AttentionKey::File},
    {R"sql(
SELECT 0, path, 'backup', problem, idx, 0, NULL, NULL
FROM destinations WHERE job_id = ?1 AND problem IS NOT NULL ORDER BY idx LIMIT ?2
)sql", AttentionKey::None},
    {R"sql(
SELECT f.id, f.rel_path, 'backup', COALESCE(c.error, 'Copy failed'), c.dest_idx,
  (f.upload_status = 'done' OR f.video_status = 'ready'), NULL, NULL
FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id
WHERE c.job_id = ?1 AND c.status = 'failed' AND (c.file_id, c.dest_idx) > (?3, ?4)
ORDER BY c.file_id, c.dest_idx LIMIT ?2
)sql", AttentionKey::FileDest},
    {R"sql(
SELECT id, rel_path, 'preview', COALESCE(preview_error, 'Preview failed'), NULL, 0, NULL, NULL
FROM files WHERE job_id = ?1 AND preview_status = 'failed' AND id > ?3 ORDER BY id LIMIT ?2
)sql", AttentionKey::File},
    {R"sql(
SELECT id, rel_path, 'upload', COALESCE(upload_error, 'Upload failed'), NULL, 0, NULL, NULL
FROM files WHERE job_id = ?1 AND upload_status = 'failed' AND id > ?3 ORDER BY id LIMIT ?2
)sql", AttentionKey::File},
    {R"sql(
SELECT id, rel_path, 'video', COALESCE(video_error, 'Video upload failed'), NULL, 0, NULL, NULL
FROM files WHERE job_id = ?1 AND video_status = 'failed' AND id > ?3 ORDER BY id LIMIT ?2
)sql", AttentionKey::File},
    {R"sql(
SELECT id, rel_path, 'cull', COALESCE(cull_error, 'Cull failed'), NULL, 0, NULL, NULL
FROM files WHERE job_id = ?1 AND cull_status = 'failed' AND id > ?3 ORDER BY id LIMIT ?2
)sql", AttentionKey::File},
    {R"sql(
SELECT id, rel_path, 'unsupported', 'Unsupported format · backed up, no preview', NULL, 0, NULL, NULL
FROM files WHERE job_id = ?1 AND preview_status = 'unsupported' AND id > ?3 ORDER BY id LIMIT ?2
)sql", AttentionKey::File},
    {R"sql(
SELECT id, rel_path, 'plan', 'RAW publishing is available on Pro and Studio · backed up, not published', NULL, 0, NULL,
  NULL
FROM files WHERE job_id = ?1 AND preview_status = 'plan' AND id > ?3 ORDER BY id LIMIT ?2
)sql", AttentionKey::File},
    {R"sql(
SELECT id, rel_path, 'plan',
  COALESCE(video_error, 'Video publishing is available on Pro and Studio · backed up, not published'),
  NULL, 0, video_upgrade_url, NULL
FROM files WHERE job_id = ?1 AND video_status = 'plan' AND id > ?3 ORDER BY id LIMIT ?2
)sql", AttentionKey::File},
    {R"sql(
SELECT COALESCE(o.file_id, 0), COALESCE(f.rel_path, o.rel_path), 'originals',
  COALESCE(o.error, 'RAW original upload failed'), NULL, 0, o.upgrade_url, o.key
FROM originals o LEFT JOIN files f ON f.job_id = o.job_id AND f.id = o.file_id
WHERE o.job_id = ?1 AND o.status IN ('failed', 'held') AND (?3 IS NULL OR o.key > ?3) ORDER BY o.key LIMIT ?2
)sql", AttentionKey::Text},
    {R"sql(
SELECT 0, folder_name, 'originals', originals_hold_error, NULL, 0, originals_hold_upgrade_url, NULL
FROM jobs
WHERE id = ?1 AND originals_hold_error IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM originals WHERE job_id = ?1 AND status IN ('failed', 'held'))
LIMIT ?2
)sql", AttentionKey::None},
};

// The most items of one part read under one hold of the store lock.
constexpr std::int64_t kAttentionBatch = 10;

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
// kVideoItems is read in the order of the video_list_ranked index, whose rank expression is the
// same as its ORDER BY: change both together, or every snapshot sorts every video again.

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

// Adds a group of files that share their statuses to the job's counts; the conditions are
// those of JobCounts, field by field.
void count_files(JobCounts& n, const FileTotal& g) {
  const std::string_view preview = g.preview_status;
  const std::string_view upload = g.upload_status;
  const std::string_view video = g.video_status;
  const std::string_view cull = g.cull_status;
  const std::int64_t k = g.files;
  n.total_files += k;
  n.photos += upload != "n/a" ? k : 0;
  n.previews_done += preview == "done" ? k : 0;
  n.previews_failed += preview == "failed" ? k : 0;
  n.unsupported += preview == "unsupported" ? k : 0;
  n.uploads_done += upload == "done" ? k : 0;
  n.uploads_failed += upload == "failed" ? k : 0;
  n.paired += preview == "paired" ? k : 0;
  n.review_waiting += upload == "review" && preview == "done" ? k : 0;
  n.plan_held += preview == "plan" ? k : 0;
  const bool ready = video == "ready";
  const bool processing = video == "processing";
  const bool failed = video == "failed";
  const bool sending = video == "pending" || video == "uploading" || failed;
  if (ready || processing || sending) {
    n.videos += k;
    n.video_bytes += g.bytes;
    // Once the host has the whole video, all of it counts as sent whatever was last recorded.
    n.video_bytes_sent += ready || processing ? g.bytes : g.video_sent;
  }
  n.videos_ready += ready ? k : 0;
  n.videos_processing += processing ? k : 0;
  n.videos_failed += failed ? k : 0;
  n.videos_held += video == "plan" ? k : 0;
  n.cull_done += cull == "done" ? k : 0;
  n.cull_waiting += cull == "waiting_model" ? k : 0;
  n.cull_failed += cull == "failed" ? k : 0;
}

// Whether a RAW original (or the RAW file itself) counts under the archive's mode.
bool archived_under(OriginalsMode mode, PlaceClass place) {
  switch (mode) {
    case OriginalsMode::Full: return true;
    case OriginalsMode::Split: return place != PlaceClass::None;
    case OriginalsMode::Selects: return place == PlaceClass::Selects;
    case OriginalsMode::Off: break;
  }
  return false;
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

  // Review holds photos back for the user's approval; videos are never reviewed, so they follow
  // the plan with review on as with it off (left "off", they would never be published).
  if (auto r = c.run(video_replan_sql(video_mode), job_id); !r) return fail(r.error());
  return count_plan_held(c, job_id);
}

}  // namespace

Result<std::vector<DestinationCounts>> destination_progress(Connection& c, std::string_view job_id) {
  auto dests = read_destinations(c, job_id);
  if (!dests) return fail(dests.error());
  std::vector<DestinationCounts> out;
  for (const auto& d : *dests) {
    DestinationCounts counts{d.idx, d.path, d.role};
    counts.problem = d.problem;
    out.push_back(std::move(counts));
  }
  if (out.empty()) return out;
  auto totals = copy_totals(c, job_id);
  if (!totals) return fail(totals.error());
  for (auto& d : out) {
    for (const auto& t : *totals) {
      // A Selects destination owes only the copies of photos placed in the selects.
      if (t.dest_idx != d.idx || (d.role == DestinationRole::Selects && !t.selects)) continue;
      d.total += t.copies;
      if (t.status == "verified") {
        d.verified += t.copies;
        d.verified_bytes += t.bytes;
      } else if (t.status == "failed") {
        d.failed += t.copies;
      } else {
        d.bytes_left += t.bytes;
      }
    }
  }
  // Failures are few: the read-back ones are counted apart only when there are any.
  if (std::ranges::any_of(out, [](const DestinationCounts& d) { return d.failed > 0; })) {
    auto read_back = c.each_row(
        "SELECT dest_idx, count(*) FROM copies WHERE job_id = ?1 AND status = 'failed' AND read_back_failed = 1 "
        "GROUP BY dest_idx",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          const auto idx = r.next<std::int64_t>();
          const auto n = r.next<std::int64_t>();
          for (auto& d : out) {
            if (d.idx == idx) d.read_back_failed = std::min(n, d.failed);
          }
          return r.status();
        },
        job_id);
    if (!read_back) return fail(read_back.error());
  }
  return out;
}

Result<std::vector<DestinationCounts>> destination_progress(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) { return destination_progress(c, job_id); });
}

JobCounts count_job_files(const std::vector<FileTotal>& totals) {
  JobCounts n;
  for (const auto& g : totals) count_files(n, g);
  return n;
}

Result<JobCounts> job_file_counts(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<JobCounts> {
    auto totals = file_totals(c, job_id);
    if (!totals) return fail(totals.error());
    return count_job_files(*totals);
  });
}

Result<std::vector<AttentionItem>> list_attention_items(Store& store, std::string_view job_id, std::int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all; a caller asking for fewer than one item
  // gets none.
  const std::int64_t wanted = std::max<std::int64_t>(limit, 0);
  std::vector<AttentionItem> items;
  for (const AttentionPart& part : kAttentionParts) {
    // Where the part's previous batch ended: nothing yet.
    std::optional<std::string> after_text;
    std::int64_t after_file = -1;
    std::int64_t after_dest = -1;
    for (;;) {
      const std::int64_t batch = std::min(wanted - static_cast<std::int64_t>(items.size()), kAttentionBatch);
      if (batch <= 0) return items;
      std::int64_t got = 0;
      auto on_row = [&](const Statement& row) -> Result<void> {
        RowReader r(row);
        AttentionItem item;
        item.file_id = r.next<std::int64_t>();
        item.rel_path = r.next<std::string>();
        item.stage = r.next<std::string>();
        item.reason = r.next<std::string>();
        item.dest_idx = r.next<std::optional<std::int64_t>>();
        item.preview_live = r.next<bool>();
        item.upgrade_url = r.next<std::optional<std::string>>();
        auto key = r.next<std::optional<std::string>>();
        if (auto ok = r.status(); !ok) return ok;
        after_text = std::move(key);
        after_file = item.file_id;
        after_dest = item.dest_idx.value_or(-1);
        items.push_back(std::move(item));
        ++got;
        return {};
      };
      auto read = store.read([&](Connection& c) -> Result<void> {
        switch (part.key) {
          case AttentionKey::Text: return c.each_row(part.sql, on_row, job_id, batch, after_text);
          case AttentionKey::FileDest: return c.each_row(part.sql, on_row, job_id, batch, after_file, after_dest);
          case AttentionKey::File: return c.each_row(part.sql, on_row, job_id, batch, after_file);
          case AttentionKey::None: break;
        }
        return c.each_row(part.sql, on_row, job_id, batch);
      });
      if (!read) return fail(read.error());
      // A short batch is the part's end; a part without a key has one batch.
      if (got < batch || part.key == AttentionKey::None) break;
    }
  }
  return items;
}

Result<OriginalsProgress> originals_summary(Connection& c, std::string_view job_id, OriginalsMode mode,
                                            const std::vector<FileTotal>& files) {
  OriginalsProgress p;
  p.mode = std::string(to_text(mode));
  if (mode == OriginalsMode::Off) return p;
  // A missing job row reads as a job without a hold.
  auto hold_row = c.first<std::optional<std::string>>("SELECT originals_hold_error FROM jobs WHERE id = ?1", job_id);
  if (!hold_row) return fail(hold_row.error());
  std::optional<std::string> hold = hold_row->value_or(std::nullopt);

  for (const auto& g : files) {
    if (g.raw && archived_under(mode, g.place)) p.total += g.files;
  }
  auto originals = original_totals(c, job_id);
  if (!originals) return fail(originals.error());
  for (const auto& o : *originals) {
    if (!o.raw || !archived_under(mode, o.place)) continue;
    if (o.status == "complete") p.uploaded += o.originals;
    if (o.status == "pending" || o.status == "uploading") p.pending += o.originals;
    if (o.status == "held") p.held += o.originals;
    if (o.status == "failed") p.failed += o.originals;
  }

  auto first_error = c.first<std::string>(
      "SELECT error FROM originals WHERE job_id = ?1 AND status IN ('failed', 'held') AND error IS NOT NULL "
      "ORDER BY key LIMIT 1",
      job_id);
  if (!first_error) return fail(first_error.error());
  p.message = *first_error ? *first_error : hold;
  // While the whole job is held, every RAW original not archived and not failed waits on the
  // hold, whether or not its own row has been made yet.
  if (hold) p.held = std::max({p.total - p.uploaded - p.failed, p.held, std::int64_t{0}});
  return p;
}

Result<OriginalsProgress> originals_summary(Store& store, std::string_view job_id, OriginalsMode mode) {
  if (mode == OriginalsMode::Off) return OriginalsProgress{.mode = std::string(to_text(mode))};
  return store.with_conn([&](Connection& c) -> Result<OriginalsProgress> {
    auto files = file_totals(c, job_id);
    if (!files) return fail(files.error());
    return originals_summary(c, job_id, mode, *files);
  });
}

Result<std::pair<std::int64_t, std::int64_t>> job_active_time(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
    auto active_ms = c.scalar<std::int64_t>("SELECT active_ms FROM jobs WHERE id = ?1", job_id);
    if (!active_ms) return fail(active_ms.error());
    std::pair<std::int64_t, std::int64_t> out{*active_ms, 0};
    auto files = file_totals(c, job_id);
    if (!files) return fail(files.error());
    for (const auto& g : *files) out.second += g.bytes;
    return out;
  });
}

Result<std::vector<std::string>> recent_published_previews(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) {
    return c.column<std::string>(
        "SELECT preview_path FROM files WHERE job_id = ?1 AND upload_status = 'done' AND preview_path IS NOT NULL "
        "ORDER BY uploaded_at DESC, id DESC LIMIT 6",
        job_id);
  });
}

Result<std::vector<VideoProgress>> list_video_items(Store& store, std::string_view job_id) {
  return store.read([&](Connection& c) -> Result<std::vector<VideoProgress>> {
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
  return store.read([&](Connection& c) {
    return c.first<std::string>(
        "SELECT video_error FROM files WHERE job_id = ?1 AND video_status = 'off' AND video_error IS NOT NULL "
        "ORDER BY id LIMIT 1",
        job_id);
  });
}

Result<std::int64_t> apply_pair_mode(Store& store, std::string_view job_id, bool raw_allowed, VideoMode video_mode) {
  return store.transaction([&](Connection& c) { return replan(c, job_id, raw_allowed, video_mode); });
}

}  // namespace tarnwick::db
