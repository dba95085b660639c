#include "db/progress_totals.h"

namespace tarnwick::db {
namespace {

// The SQL form of PlaceClass for a cull_place value.
#define PLACE_CLASS(x) "(CASE WHEN " x " IS NULL THEN 0 WHEN " x " = 'selects' THEN 1 ELSE 2 END)"

// Temporary objects live only on this connection and only as long as it; unqualified names in
// trigger bodies find the temporary totals first and the job tables in ingest.db after them.
constexpr std::string_view kSchema =
    "CREATE TEMP TABLE IF NOT EXISTS totals_jobs (job_id TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS totals_version (version INTEGER NOT NULL);"
    "CREATE TEMP TABLE IF NOT EXISTS file_totals ("
    "  job_id TEXT NOT NULL, upload_status TEXT NOT NULL, preview_status TEXT NOT NULL,"
    "  video_status TEXT NOT NULL, cull_status TEXT NOT NULL, raw INTEGER NOT NULL, place INTEGER NOT NULL,"
    "  n INTEGER NOT NULL, bytes INTEGER NOT NULL, video_sent INTEGER NOT NULL,"
    "  PRIMARY KEY (job_id, upload_status, preview_status, video_status, cull_status, raw, place)) WITHOUT ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS copy_totals ("
    "  job_id TEXT NOT NULL, dest_idx INTEGER NOT NULL, status TEXT NOT NULL, selects INTEGER NOT NULL,"
    "  n INTEGER NOT NULL, bytes INTEGER NOT NULL,"
    "  PRIMARY KEY (job_id, dest_idx, status, selects)) WITHOUT ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS original_totals ("
    "  job_id TEXT NOT NULL, status TEXT NOT NULL, raw INTEGER NOT NULL, place INTEGER NOT NULL,"
    "  n INTEGER NOT NULL,"
    "  PRIMARY KEY (job_id, status, raw, place)) WITHOUT ROWID;"

    // ---- files
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_file_insert AFTER INSERT ON files"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO file_totals VALUES (NEW.job_id, NEW.upload_status, NEW.preview_status, NEW.video_status,"
    "    NEW.cull_status, NEW.kind = 'raw', " PLACE_CLASS("NEW.cull_place") ", 1, NEW.size, NEW.video_sent)"
    "  ON CONFLICT DO UPDATE SET n = n + 1, bytes = bytes + excluded.bytes, video_sent = video_sent + excluded.video_sent;"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_file_update AFTER UPDATE OF upload_status, preview_status,"
    " video_status, cull_status, kind, cull_place, size, video_sent ON files"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  UPDATE file_totals SET n = n - 1, bytes = bytes - OLD.size, video_sent = video_sent - OLD.video_sent"
    "   WHERE job_id = OLD.job_id AND upload_status = OLD.upload_status AND preview_status = OLD.preview_status"
    "   AND video_status = OLD.video_status AND cull_status = OLD.cull_status AND raw = (OLD.kind = 'raw')"
    "   AND place = " PLACE_CLASS("OLD.cull_place") ";"
    "  INSERT INTO file_totals VALUES (NEW.job_id, NEW.upload_status, NEW.preview_status, NEW.video_status,"
    "    NEW.cull_status, NEW.kind = 'raw', " PLACE_CLASS("NEW.cull_place") ", 1, NEW.size, NEW.video_sent)"
    "  ON CONFLICT DO UPDATE SET n = n + 1, bytes = bytes + excluded.bytes, video_sent = video_sent + excluded.video_sent;"
    " END;"
    // A photo sorted into or out of the selects moves its copies between the selects and the
    // other copies, and its originals between place classes.
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_file_place AFTER UPDATE OF cull_place, size, kind ON files"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  UPDATE copy_totals SET n = n - 1, bytes = bytes - OLD.size"
    "   WHERE job_id = OLD.job_id AND selects = (OLD.cull_place IS 'selects') AND (dest_idx, status) IN"
    "   (SELECT dest_idx, status FROM copies WHERE job_id = OLD.job_id AND file_id = OLD.id);"
    "  INSERT INTO copy_totals SELECT NEW.job_id, dest_idx, status, NEW.cull_place IS 'selects', 1, NEW.size"
    "   FROM copies WHERE job_id = NEW.job_id AND file_id = NEW.id"
    "  ON CONFLICT DO UPDATE SET n = n + 1, bytes = bytes + excluded.bytes;"
    "  UPDATE original_totals SET n = n - (SELECT count(*) FROM originals o WHERE o.job_id = OLD.job_id"
    "     AND o.file_id = OLD.id AND o.status = original_totals.status)"
    "   WHERE job_id = OLD.job_id AND raw = (OLD.kind = 'raw') AND place = " PLACE_CLASS("OLD.cull_place") ";"
    "  INSERT INTO original_totals SELECT NEW.job_id, status, NEW.kind = 'raw', " PLACE_CLASS("NEW.cull_place") ", 1"
    "   FROM originals WHERE job_id = NEW.job_id AND file_id = NEW.id"
    "  ON CONFLICT DO UPDATE SET n = n + 1;"
    " END;"

    // ---- copies
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_copy_insert AFTER INSERT ON copies"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO copy_totals SELECT NEW.job_id, NEW.dest_idx, NEW.status, cull_place IS 'selects', 1, size"
    "   FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id"
    "  ON CONFLICT DO UPDATE SET n = n + 1, bytes = bytes + excluded.bytes;"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_copy_update AFTER UPDATE OF status, dest_idx, file_id ON copies"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  UPDATE copy_totals SET n = n - 1, bytes = bytes - f.size FROM files f"
    "   WHERE f.job_id = OLD.job_id AND f.id = OLD.file_id AND copy_totals.job_id = OLD.job_id"
    "   AND copy_totals.dest_idx = OLD.dest_idx AND copy_totals.status = OLD.status"
    "   AND copy_totals.selects = (f.cull_place IS 'selects');"
    "  INSERT INTO copy_totals SELECT NEW.job_id, NEW.dest_idx, NEW.status, cull_place IS 'selects', 1, size"
    "   FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id"
    "  ON CONFLICT DO UPDATE SET n = n + 1, bytes = bytes + excluded.bytes;"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_copy_delete AFTER DELETE ON copies"
    " WHEN OLD.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  UPDATE copy_totals SET n = n - 1, bytes = bytes - f.size FROM files f"
    "   WHERE f.job_id = OLD.job_id AND f.id = OLD.file_id AND copy_totals.job_id = OLD.job_id"
    "   AND copy_totals.dest_idx = OLD.dest_idx AND copy_totals.status = OLD.status"
    "   AND copy_totals.selects = (f.cull_place IS 'selects');"
    " END;"

    // ---- originals
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_original_insert AFTER INSERT ON originals"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO original_totals SELECT NEW.job_id, NEW.status,"
    "    coalesce((SELECT kind = 'raw' FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id), 0),"
    "    coalesce((SELECT " PLACE_CLASS("cull_place") " FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id), 0), 1"
    "  ON CONFLICT DO UPDATE SET n = n + 1;"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_original_update AFTER UPDATE OF status, file_id ON originals"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  UPDATE original_totals SET n = n - 1 WHERE job_id = OLD.job_id AND status = OLD.status"
    "   AND raw = coalesce((SELECT kind = 'raw' FROM files WHERE job_id = OLD.job_id AND id = OLD.file_id), 0)"
    "   AND place = coalesce((SELECT " PLACE_CLASS("cull_place") " FROM files WHERE job_id = OLD.job_id"
    "     AND id = OLD.file_id), 0);"
    "  INSERT INTO original_totals SELECT NEW.job_id, NEW.status,"
    "    coalesce((SELECT kind = 'raw' FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id), 0),"
    "    coalesce((SELECT " PLACE_CLASS("cull_place") " FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id), 0), 1"
    "  ON CONFLICT DO UPDATE SET n = n + 1;"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_original_delete AFTER DELETE ON originals"
    " WHEN OLD.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  UPDATE original_totals SET n = n - 1 WHERE job_id = OLD.job_id AND status = OLD.status"
    "   AND raw = coalesce((SELECT kind = 'raw' FROM files WHERE job_id = OLD.job_id AND id = OLD.file_id), 0)"
    "   AND place = coalesce((SELECT " PLACE_CLASS("cull_place") " FROM files WHERE job_id = OLD.job_id"
    "     AND id = OLD.file_id), 0);"
    " END;"

    // A deleted job takes its totals with it, before its rows go: the cascades that follow
    // would otherwise adjust totals from rows already half gone.
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_job_delete BEFORE DELETE ON jobs BEGIN"
    "  DELETE FROM totals_jobs WHERE job_id = OLD.id;"
    "  DELETE FROM file_totals WHERE job_id = OLD.id;"
    "  DELETE FROM copy_totals WHERE job_id = OLD.id;"
    "  DELETE FROM original_totals WHERE job_id = OLD.id;"
    " END;";

constexpr std::string_view kComputeFiles =
    "INSERT INTO file_totals SELECT job_id, upload_status, preview_status, video_status, cull_status,"
    " kind = 'raw', " PLACE_CLASS("cull_place") ", count(*), sum(size), sum(video_sent)"
    " FROM files WHERE job_id = ?1 GROUP BY 1, 2, 3, 4, 5, 6, 7";
constexpr std::string_view kComputeCopies =
    "INSERT INTO copy_totals SELECT c.job_id, c.dest_idx, c.status, f.cull_place IS 'selects', count(*), sum(f.size)"
    " FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id WHERE c.job_id = ?1"
    " GROUP BY 1, 2, 3, 4";
constexpr std::string_view kComputeOriginals =
    "INSERT INTO original_totals SELECT o.job_id, o.status, coalesce(f.kind = 'raw', 0),"
    " coalesce(" PLACE_CLASS("f.cull_place") ", 0), count(*)"
    " FROM originals o LEFT JOIN files f ON f.job_id = o.job_id AND f.id = o.file_id WHERE o.job_id = ?1"
    " GROUP BY 1, 2, 3, 4";

#undef PLACE_CLASS

// Another connection's commit (a second copy of the program on the same profile, a repair
// tool) changes rows without passing through this connection's triggers; its totals are then
// thrown away and counted again when next asked for.
Result<void> forget_totals_if_changed_elsewhere(Connection& conn) {
  auto version = conn.scalar<std::int64_t>("PRAGMA data_version");
  if (!version) return fail(version.error());
  auto seen = conn.first<std::int64_t>("SELECT version FROM totals_version");
  if (!seen) return fail(seen.error());
  if (*seen == *version) return {};
  if (auto r = conn.exec("DELETE FROM totals_jobs; DELETE FROM file_totals; DELETE FROM copy_totals;"
                         "DELETE FROM original_totals; DELETE FROM totals_version;");
      !r)
    return r;
  return conn.run("INSERT INTO totals_version VALUES (?1)", *version);
}

// Computes the job's totals once; the triggers keep them from then on.
Result<void> ensure_totals(Connection& conn, std::string_view job_id) {
  if (auto r = forget_totals_if_changed_elsewhere(conn); !r) return r;
  auto known = conn.scalar<bool>("SELECT EXISTS (SELECT 1 FROM totals_jobs WHERE job_id = ?1)", job_id);
  if (!known) return fail(known.error());
  if (*known) return {};
  // All or nothing, whether or not the caller has a transaction open.
  if (auto r = conn.exec("SAVEPOINT totals"); !r) return r;
  auto compute = [&]() -> Result<void> {
    if (auto r = conn.run(kComputeFiles, job_id); !r) return r;
    if (auto r = conn.run(kComputeCopies, job_id); !r) return r;
    if (auto r = conn.run(kComputeOriginals, job_id); !r) return r;
    return conn.run("INSERT INTO totals_jobs VALUES (?1)", job_id);
  }();
  if (!compute) {
    (void)conn.exec("ROLLBACK TO totals; RELEASE totals");
    return compute;
  }
  return conn.exec("RELEASE totals");
}

PlaceClass place_class(std::int64_t v) {
  return v == 1 ? PlaceClass::Selects : v == 2 ? PlaceClass::Other : PlaceClass::None;
}

}  // namespace

Result<void> install_progress_totals(Connection& conn) {
  // Without it SQLite removes the row that an INSERT OR REPLACE displaces without firing its
  // delete trigger, and the totals would keep counting it. The totals' own triggers write only
  // to tables that have none, so nothing recurses.
  if (auto r = conn.pragma("recursive_triggers", "ON"); !r) return r;
  // A statement that fires triggers keeps a statement journal; in a file that is one write per
  // row recorded, which made recording a large job several times slower. The totals and the
  // journals are small and rebuilt at will, so they live in memory.
  if (auto r = conn.pragma("temp_store", "MEMORY"); !r) return r;
  return conn.exec(kSchema);
}

Result<std::vector<FileTotal>> file_totals(Connection& conn, std::string_view job_id) {
  if (auto r = ensure_totals(conn, job_id); !r) return fail(r.error());
  std::vector<FileTotal> out;
  auto r = conn.each_row(
      "SELECT upload_status, preview_status, video_status, cull_status, raw, place, n, bytes, video_sent"
      " FROM file_totals WHERE job_id = ?1 AND n > 0",
      [&](const Statement& row) -> Result<void> {
        RowReader rr(row);
        FileTotal t;
        t.upload_status = rr.next<std::string>();
        t.preview_status = rr.next<std::string>();
        t.video_status = rr.next<std::string>();
        t.cull_status = rr.next<std::string>();
        t.raw = rr.next<bool>();
        t.place = place_class(rr.next<std::int64_t>());
        t.files = rr.next<std::int64_t>();
        t.bytes = rr.next<std::int64_t>();
        t.video_sent = rr.next<std::int64_t>();
        if (auto ok = rr.status(); !ok) return ok;
        out.push_back(std::move(t));
        return {};
      },
      job_id);
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<CopyTotal>> copy_totals(Connection& conn, std::string_view job_id) {
  if (auto r = ensure_totals(conn, job_id); !r) return fail(r.error());
  std::vector<CopyTotal> out;
  auto r = conn.each_row(
      "SELECT dest_idx, status, selects, n, bytes FROM copy_totals WHERE job_id = ?1 AND n > 0",
      [&](const Statement& row) -> Result<void> {
        RowReader rr(row);
        CopyTotal t;
        t.dest_idx = rr.next<std::int64_t>();
        t.status = rr.next<std::string>();
        t.selects = rr.next<bool>();
        t.copies = rr.next<std::int64_t>();
        t.bytes = rr.next<std::int64_t>();
        if (auto ok = rr.status(); !ok) return ok;
        out.push_back(std::move(t));
        return {};
      },
      job_id);
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<OriginalTotal>> original_totals(Connection& conn, std::string_view job_id) {
  if (auto r = ensure_totals(conn, job_id); !r) return fail(r.error());
  std::vector<OriginalTotal> out;
  auto r = conn.each_row(
      "SELECT status, raw, place, n FROM original_totals WHERE job_id = ?1 AND n > 0",
      [&](const Statement& row) -> Result<void> {
        RowReader rr(row);
        OriginalTotal t;
        t.status = rr.next<std::string>();
        t.raw = rr.next<bool>();
        t.place = place_class(rr.next<std::int64_t>());
        t.originals = rr.next<std::int64_t>();
        if (auto ok = rr.status(); !ok) return ok;
        out.push_back(std::move(t));
        return {};
      },
      job_id);
  if (!r) return fail(r.error());
  return out;
}

}  // namespace tarnwick::db
