#include "db/progress_totals.h"

#include <atomic>
#include <iterator>

namespace tarnwick::db {
namespace {

// The SQL form of PlaceClass for a cull_place value.
#define PLACE_CLASS(x) "(CASE WHEN " x " IS NULL THEN 0 WHEN " x " = 'selects' THEN 1 ELSE 2 END)"
// Whether a file of the files row whose columns are named with `p` is a photo placed in the
// selects: a card's own sidecar moved along with its RAW photo takes the photo's place too, but
// no selects drive owes a copy of it.
#define SELECTS_PHOTO(p) "(" p "cull_place IS 'selects' AND coalesce(" p "kind IN ('jpeg', 'raw', 'image'), 0))"

// Every change to a total adds to it, a removal with negative amounts. While a job's first
// count is read from another connection its totals hold only the changes made since that read
// began, and a group may then go below zero before the count is added in.
#define ADD_FILES "n = n + excluded.n, bytes = bytes + excluded.bytes, video_sent = video_sent + excluded.video_sent"
#define ADD_COPIES "n = n + excluded.n, bytes = bytes + excluded.bytes"
#define ADD_ORIGINALS "n = n + excluded.n"

// The job's rows grouped as its totals are kept, in the columns of the totals tables.
#define FILE_GROUPS                                                                                         \
  "SELECT job_id, upload_status, preview_status, video_status, cull_status, kind = 'raw' AS raw, "         \
  PLACE_CLASS("cull_place") " AS place, count(*) AS n, sum(size) AS bytes, sum(video_sent) AS video_sent" \
  " FROM files WHERE job_id = ?1 GROUP BY 1, 2, 3, 4, 5, 6, 7"
#define COPY_GROUPS                                                                                      \
  "SELECT c.job_id AS job_id, c.dest_idx AS dest_idx, c.status AS status,"                               \
  " " SELECTS_PHOTO("f.") " AS selects, count(*) AS n, sum(f.size) AS bytes"                           \
  " FROM copies c JOIN files f ON f.job_id = c.job_id AND f.id = c.file_id WHERE c.job_id = ?1"           \
  " GROUP BY 1, 2, 3, 4"
#define ORIGINAL_GROUPS                                                                                  \
  "SELECT o.job_id AS job_id, o.status AS status, coalesce(f.kind = 'raw', 0) AS raw,"                   \
  " coalesce(" PLACE_CLASS("f.cull_place") ", 0) AS place, count(*) AS n"                               \
  " FROM originals o LEFT JOIN files f ON f.job_id = o.job_id AND f.id = o.file_id WHERE o.job_id = ?1" \
  " GROUP BY 1, 2, 3, 4"

// Temporary objects live only on this connection and only as long as it; unqualified names in
// trigger bodies find the temporary totals first and the job tables in ingest.db after them.
constexpr std::string_view kSchema =
    "CREATE TEMP TABLE IF NOT EXISTS totals_jobs (job_id TEXT PRIMARY KEY, counting INTEGER) WITHOUT ROWID;"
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
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_file_update AFTER UPDATE OF upload_status, preview_status,"
    " video_status, cull_status, kind, cull_place, size, video_sent ON files"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO file_totals VALUES (OLD.job_id, OLD.upload_status, OLD.preview_status, OLD.video_status,"
    "    OLD.cull_status, OLD.kind = 'raw', " PLACE_CLASS("OLD.cull_place") ", -1, -OLD.size, -OLD.video_sent)"
    "  ON CONFLICT DO UPDATE SET " ADD_FILES ";"
    "  INSERT INTO file_totals VALUES (NEW.job_id, NEW.upload_status, NEW.preview_status, NEW.video_status,"
    "    NEW.cull_status, NEW.kind = 'raw', " PLACE_CLASS("NEW.cull_place") ", 1, NEW.size, NEW.video_sent)"
    "  ON CONFLICT DO UPDATE SET " ADD_FILES ";"
    " END;"
    // A photo sorted into or out of the selects moves its copies between the selects and the
    // other copies, and its originals between place classes.
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_file_place AFTER UPDATE OF cull_place, size, kind ON files"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO copy_totals SELECT OLD.job_id, dest_idx, status, " SELECTS_PHOTO("OLD.") ", -1, -OLD.size"
    "   FROM copies WHERE job_id = OLD.job_id AND file_id = OLD.id"
    "  ON CONFLICT DO UPDATE SET " ADD_COPIES ";"
    "  INSERT INTO copy_totals SELECT NEW.job_id, dest_idx, status, " SELECTS_PHOTO("NEW.") ", 1, NEW.size"
    "   FROM copies WHERE job_id = NEW.job_id AND file_id = NEW.id"
    "  ON CONFLICT DO UPDATE SET " ADD_COPIES ";"
    "  INSERT INTO original_totals SELECT OLD.job_id, status, OLD.kind = 'raw', " PLACE_CLASS("OLD.cull_place") ", -1"
    "   FROM originals WHERE job_id = OLD.job_id AND file_id = OLD.id"
    "  ON CONFLICT DO UPDATE SET " ADD_ORIGINALS ";"
    "  INSERT INTO original_totals SELECT NEW.job_id, status, NEW.kind = 'raw', " PLACE_CLASS("NEW.cull_place") ", 1"
    "   FROM originals WHERE job_id = NEW.job_id AND file_id = NEW.id"
    "  ON CONFLICT DO UPDATE SET " ADD_ORIGINALS ";"
    " END;"

    // ---- copies
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_copy_update AFTER UPDATE OF status, dest_idx, file_id ON copies"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO copy_totals SELECT OLD.job_id, OLD.dest_idx, OLD.status, " SELECTS_PHOTO("") ", -1, -size"
    "   FROM files WHERE job_id = OLD.job_id AND id = OLD.file_id"
    "  ON CONFLICT DO UPDATE SET " ADD_COPIES ";"
    "  INSERT INTO copy_totals SELECT NEW.job_id, NEW.dest_idx, NEW.status, " SELECTS_PHOTO("") ", 1, size"
    "   FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id"
    "  ON CONFLICT DO UPDATE SET " ADD_COPIES ";"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_copy_delete AFTER DELETE ON copies"
    " WHEN OLD.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO copy_totals SELECT OLD.job_id, OLD.dest_idx, OLD.status, " SELECTS_PHOTO("") ", -1, -size"
    "   FROM files WHERE job_id = OLD.job_id AND id = OLD.file_id"
    "  ON CONFLICT DO UPDATE SET " ADD_COPIES ";"
    " END;"

    // ---- originals
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_original_insert AFTER INSERT ON originals"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO original_totals SELECT NEW.job_id, NEW.status,"
    "    coalesce((SELECT kind = 'raw' FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id), 0),"
    "    coalesce((SELECT " PLACE_CLASS("cull_place") " FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id), 0), 1"
    "  ON CONFLICT DO UPDATE SET " ADD_ORIGINALS ";"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_original_update AFTER UPDATE OF status, file_id ON originals"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO original_totals SELECT OLD.job_id, OLD.status,"
    "    coalesce((SELECT kind = 'raw' FROM files WHERE job_id = OLD.job_id AND id = OLD.file_id), 0),"
    "    coalesce((SELECT " PLACE_CLASS("cull_place") " FROM files WHERE job_id = OLD.job_id AND id = OLD.file_id), 0), -1"
    "  ON CONFLICT DO UPDATE SET " ADD_ORIGINALS ";"
    "  INSERT INTO original_totals SELECT NEW.job_id, NEW.status,"
    "    coalesce((SELECT kind = 'raw' FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id), 0),"
    "    coalesce((SELECT " PLACE_CLASS("cull_place") " FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id), 0), 1"
    "  ON CONFLICT DO UPDATE SET " ADD_ORIGINALS ";"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_original_delete AFTER DELETE ON originals"
    " WHEN OLD.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO original_totals SELECT OLD.job_id, OLD.status,"
    "    coalesce((SELECT kind = 'raw' FROM files WHERE job_id = OLD.job_id AND id = OLD.file_id), 0),"
    "    coalesce((SELECT " PLACE_CLASS("cull_place") " FROM files WHERE job_id = OLD.job_id AND id = OLD.file_id), 0), -1"
    "  ON CONFLICT DO UPDATE SET " ADD_ORIGINALS ";"
    " END;"

    // A deleted job takes its totals with it, before its rows go: the cascades that follow
    // would otherwise adjust totals from rows already half gone.
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_job_delete BEFORE DELETE ON jobs BEGIN"
    "  DELETE FROM totals_jobs WHERE job_id = OLD.id;"
    "  DELETE FROM file_totals WHERE job_id = OLD.id;"
    "  DELETE FROM copy_totals WHERE job_id = OLD.id;"
    "  DELETE FROM original_totals WHERE job_id = OLD.id;"
    " END;";

// The triggers that count each new file and copy of a job whose totals are known. Any trigger
// costs its statement a sub-program run and a write to the temporary database for every row,
// whether its test holds or not: a large job's insert took half as long again as its rows
// alone. A new job's insert (insert_new_job_rows) sets these two aside and adds up its rows itself;
// they stay for every other insert of a file or copy.
constexpr std::string_view kInsertTriggers =
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_file_insert AFTER INSERT ON files"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO file_totals VALUES (NEW.job_id, NEW.upload_status, NEW.preview_status, NEW.video_status,"
    "    NEW.cull_status, NEW.kind = 'raw', " PLACE_CLASS("NEW.cull_place") ", 1, NEW.size, NEW.video_sent)"
    "  ON CONFLICT DO UPDATE SET " ADD_FILES ";"
    " END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS totals_copy_insert AFTER INSERT ON copies"
    " WHEN NEW.job_id IN (SELECT job_id FROM totals_jobs) BEGIN"
    "  INSERT INTO copy_totals SELECT NEW.job_id, NEW.dest_idx, NEW.status, " SELECTS_PHOTO("") ", 1, size"
    "   FROM files WHERE job_id = NEW.job_id AND id = NEW.file_id"
    "  ON CONFLICT DO UPDATE SET " ADD_COPIES ";"
    " END;";
constexpr std::string_view kDropInsertTriggers =
    "DROP TRIGGER temp.totals_file_insert; DROP TRIGGER temp.totals_copy_insert;";

// A new job's own groups, added to whatever its id's totals hold.
constexpr std::string_view kAddFileGroup =
    "INSERT INTO file_totals VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO UPDATE SET " ADD_FILES;
constexpr std::string_view kAddCopyGroup =
    "INSERT INTO copy_totals VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO UPDATE SET " ADD_COPIES;

constexpr std::string_view kComputeFiles = "INSERT INTO file_totals " FILE_GROUPS;
constexpr std::string_view kComputeCopies = "INSERT INTO copy_totals " COPY_GROUPS;
constexpr std::string_view kComputeOriginals = "INSERT INTO original_totals " ORIGINAL_GROUPS;

// The same groups read on another connection, each table's as one JSON array of rows, and
// added on this one to the changes made since that read began.
constexpr std::string_view kReadGroups[] = {
    "SELECT json_group_array(json_array(job_id, upload_status, preview_status, video_status, cull_status, raw,"
    " place, n, bytes, video_sent)) FROM (" FILE_GROUPS ")",
    "SELECT json_group_array(json_array(job_id, dest_idx, status, selects, n, bytes)) FROM (" COPY_GROUPS ")",
    "SELECT json_group_array(json_array(job_id, status, raw, place, n)) FROM (" ORIGINAL_GROUPS ")",
};
constexpr std::string_view kAddGroups[] = {
    "INSERT INTO file_totals SELECT value->>0, value->>1, value->>2, value->>3, value->>4, value->>5, value->>6,"
    " value->>7, value->>8, value->>9 FROM json_each(?1) WHERE true ON CONFLICT DO UPDATE SET " ADD_FILES,
    "INSERT INTO copy_totals SELECT value->>0, value->>1, value->>2, value->>3, value->>4, value->>5"
    " FROM json_each(?1) WHERE true ON CONFLICT DO UPDATE SET " ADD_COPIES,
    "INSERT INTO original_totals SELECT value->>0, value->>1, value->>2, value->>3, value->>4"
    " FROM json_each(?1) WHERE true ON CONFLICT DO UPDATE SET " ADD_ORIGINALS,
};

// The job's totals read straight from its rows, where this connection's are not kept: on a
// reading connection, whose view of the file is as the last commit left it.
constexpr std::string_view kCountFiles =
    "SELECT upload_status, preview_status, video_status, cull_status, raw, place, n, bytes, video_sent"
    " FROM (" FILE_GROUPS ") WHERE n > 0";
constexpr std::string_view kCountCopies =
    "SELECT dest_idx, status, selects, n, bytes FROM (" COPY_GROUPS ") WHERE n > 0";
constexpr std::string_view kCountOriginals = "SELECT status, raw, place, n FROM (" ORIGINAL_GROUPS ") WHERE n > 0";

constexpr std::string_view kForgetJob[] = {
    "DELETE FROM file_totals WHERE job_id = ?1",
    "DELETE FROM copy_totals WHERE job_id = ?1",
    "DELETE FROM original_totals WHERE job_id = ?1",
};

#undef FILE_GROUPS
#undef COPY_GROUPS
#undef ORIGINAL_GROUPS
#undef ADD_FILES
#undef ADD_COPIES
#undef ADD_ORIGINALS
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

// Runs `steps` inside a savepoint: all or nothing, whether or not the caller has a transaction
// open.
template <class F>
Result<void> all_or_nothing(Connection& conn, F&& steps) {
  if (auto r = conn.exec("SAVEPOINT totals"); !r) return r;
  Result<void> done = steps();
  if (!done) {
    (void)conn.exec("ROLLBACK TO totals; RELEASE totals");
    return done;
  }
  return conn.exec("RELEASE totals");
}

Result<void> forget_job(Connection& conn, std::string_view job_id) {
  for (std::string_view sql : kForgetJob) {
    if (auto r = conn.run(sql, job_id); !r) return r;
  }
  return {};
}

// Computes the job's totals once; the triggers keep them from then on. A job whose count is
// being read on another connection (prepare_progress_totals) is counted here at once, and that
// count, when it comes, is dropped.
Result<void> ensure_totals(Connection& conn, std::string_view job_id) {
  if (auto r = forget_totals_if_changed_elsewhere(conn); !r) return r;
  auto known = conn.first<bool>("SELECT counting IS NULL FROM totals_jobs WHERE job_id = ?1", job_id);
  if (!known) return fail(known.error());
  if (*known && **known) return {};
  return all_or_nothing(conn, [&]() -> Result<void> {
    if (auto r = forget_job(conn, job_id); !r) return r;
    if (auto r = conn.run(kComputeFiles, job_id); !r) return r;
    if (auto r = conn.run(kComputeCopies, job_id); !r) return r;
    if (auto r = conn.run(kComputeOriginals, job_id); !r) return r;
    return conn.run(
        "INSERT INTO totals_jobs VALUES (?1, NULL) ON CONFLICT DO UPDATE SET counting = NULL", job_id);
  });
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
  if (auto r = conn.exec(kSchema); !r) return r;
  return conn.exec(kInsertTriggers);
}

Result<bool> totals_known(Connection& conn, std::string_view job_id) {
  if (conn.reading()) return false;
  if (auto r = forget_totals_if_changed_elsewhere(conn); !r) return fail(r.error());
  auto known = conn.first<bool>("SELECT counting IS NULL FROM totals_jobs WHERE job_id = ?1", job_id);
  if (!known) return fail(known.error());
  return *known && **known;
}

Result<std::vector<FileTotal>> file_totals(Connection& conn, std::string_view job_id) {
  const bool kept = !conn.reading();
  if (kept) {
    if (auto r = ensure_totals(conn, job_id); !r) return fail(r.error());
  }
  std::vector<FileTotal> out;
  auto r = conn.each_row(
      kept ? std::string_view("SELECT upload_status, preview_status, video_status, cull_status, raw, place, n, bytes,"
                              " video_sent FROM file_totals WHERE job_id = ?1 AND n > 0")
           : kCountFiles,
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
  const bool kept = !conn.reading();
  if (kept) {
    if (auto r = ensure_totals(conn, job_id); !r) return fail(r.error());
  }
  std::vector<CopyTotal> out;
  auto r = conn.each_row(
      kept ? std::string_view("SELECT dest_idx, status, selects, n, bytes FROM copy_totals WHERE job_id = ?1 AND n > 0")
           : kCountCopies,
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
  const bool kept = !conn.reading();
  if (kept) {
    if (auto r = ensure_totals(conn, job_id); !r) return fail(r.error());
  }
  std::vector<OriginalTotal> out;
  auto r = conn.each_row(
      kept ? std::string_view("SELECT status, raw, place, n FROM original_totals WHERE job_id = ?1 AND n > 0")
           : kCountOriginals,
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

void NewJobTotals::add_file(std::string_view upload_status, std::string_view preview_status,
                            std::string_view video_status, std::string_view cull_status, bool raw,
                            std::int64_t size) {
  // A job's files fall into a handful of groups: a look along them beats a hashed map.
  for (FileTotal& t : files_) {
    if (t.raw == raw && t.upload_status == upload_status && t.preview_status == preview_status &&
        t.video_status == video_status && t.cull_status == cull_status) {
      ++t.files;
      t.bytes += size;
      return;
    }
  }
  files_.push_back(FileTotal{std::string(upload_status), std::string(preview_status), std::string(video_status),
                             std::string(cull_status), raw, PlaceClass::None, 1, size, 0});
}

void NewJobTotals::add_copy(std::int64_t dest_idx, std::string_view status, std::int64_t size) {
  for (CopyTotal& t : copies_) {
    if (t.dest_idx == dest_idx && t.status == status) {
      ++t.copies;
      t.bytes += size;
      return;
    }
  }
  copies_.push_back(CopyTotal{dest_idx, std::string(status), false, 1, size});
}

Result<void> insert_new_job_rows(Connection& conn, std::string_view job_id,
                                 const std::function<Result<void>(NewJobTotals&)>& write) {
  return all_or_nothing(conn, [&]() -> Result<void> {
    if (auto r = forget_totals_if_changed_elsewhere(conn); !r) return r;
    if (auto r = conn.exec(kDropInsertTriggers); !r) return r;
    NewJobTotals totals;
    if (auto r = write(totals); !r) return r;
    if (auto r = conn.exec(kInsertTriggers); !r) return r;
    // Totals asked for under this id before the job existed, or a count begun for it, give way
    // to the rows just written.
    if (auto r = forget_job(conn, job_id); !r) return r;
    for (const FileTotal& t : totals.files_) {
      if (auto r = conn.run(kAddFileGroup, job_id, t.upload_status, t.preview_status, t.video_status, t.cull_status,
                            t.raw, static_cast<std::int64_t>(t.place), t.files, t.bytes, t.video_sent);
          !r)
        return r;
    }
    for (const CopyTotal& t : totals.copies_) {
      if (auto r = conn.run(kAddCopyGroup, job_id, t.dest_idx, t.status, t.selects, t.copies, t.bytes); !r) return r;
    }
    return conn.run("INSERT INTO totals_jobs VALUES (?1, NULL) ON CONFLICT DO UPDATE SET counting = NULL", job_id);
  });
}

namespace {
std::atomic<std::int64_t> next_count{1};
}  // namespace

Result<std::optional<TotalsCount>> TotalsCount::begin(Store& store, std::string_view job_id) {
  struct Seen {
    std::string file;
    bool known = false;
  };
  auto seen = store.with_conn([&](Connection& c) -> Result<Seen> {
    if (auto r = forget_totals_if_changed_elsewhere(c); !r) return fail(r.error());
    auto known = c.first<bool>("SELECT counting IS NULL FROM totals_jobs WHERE job_id = ?1", job_id);
    if (!known) return fail(known.error());
    const char* file = sqlite3_db_filename(c.raw(), "main");
    return Seen{file != nullptr ? file : "", *known && **known};
  });
  if (!seen) return fail(seen.error());
  // An in-memory store has no file for a second connection to read; it is counted on demand.
  if (seen->known || seen->file.empty()) return std::optional<TotalsCount>();
  auto reader = Connection::open(seen->file);
  if (!reader) return fail(reader.error());
  if (auto r = reader->pragma("query_only", "ON"); !r) return fail(r.error());

  TotalsCount count(std::string(job_id), std::move(*reader), next_count.fetch_add(1));
  auto begun = store.with_conn([&](Connection& c) -> Result<bool> {
    // Inside another caller's transaction the rows may hold changes the reader cannot see.
    if (c.in_transaction()) return false;
    if (auto r = forget_totals_if_changed_elsewhere(c); !r) return fail(r.error());
    auto known = c.first<bool>("SELECT counting IS NULL FROM totals_jobs WHERE job_id = ?1", job_id);
    if (!known) return fail(known.error());
    if (*known && **known) return false;
    // The reader's view of the file is fixed by its first read, made here while this
    // connection has nothing uncommitted: it sees every change made so far, and the triggers
    // record every change from now on.
    if (auto r = count.reader_.exec("BEGIN"); !r) return fail(r.error());
    if (auto r = count.reader_.scalar<std::int64_t>("SELECT count(*) FROM jobs WHERE id = ?1", job_id); !r) {
      return fail(r.error());
    }
    auto started = all_or_nothing(c, [&]() -> Result<void> {
      if (auto r = forget_job(c, job_id); !r) return r;
      return c.run("INSERT INTO totals_jobs VALUES (?1, ?2) ON CONFLICT DO UPDATE SET counting = excluded.counting",
                   job_id, count.token_);
    });
    if (!started) return fail(started.error());
    return true;
  });
  if (!begun) return fail(begun.error());
  if (!*begun) return std::optional<TotalsCount>();
  return std::optional<TotalsCount>(std::move(count));
}

Result<void> TotalsCount::read() {
  for (std::size_t i = 0; i < std::size(kReadGroups); ++i) {
    auto groups = reader_.scalar<std::string>(kReadGroups[i], job_id_);
    if (!groups) return fail(groups.error());
    groups_[i] = std::move(*groups);
  }
  return reader_.exec("COMMIT");
}

Result<void> TotalsCount::finish(Store& store) {
  return store.with_conn([&](Connection& c) -> Result<void> {
    if (auto r = forget_totals_if_changed_elsewhere(c); !r) return r;
    auto counting = c.first<std::optional<std::int64_t>>("SELECT counting FROM totals_jobs WHERE job_id = ?1", job_id_);
    if (!counting) return fail(counting.error());
    // Counted meanwhile on demand, forgotten, or begun again: this count is not the one the
    // changes since its start were recorded against.
    if (!*counting || **counting != token_) return {};
    return all_or_nothing(c, [&]() -> Result<void> {
      for (std::size_t i = 0; i < std::size(kAddGroups); ++i) {
        if (auto r = c.run(kAddGroups[i], groups_[i]); !r) return r;
      }
      return c.run("UPDATE totals_jobs SET counting = NULL WHERE job_id = ?1", job_id_);
    });
  });
}

Result<void> prepare_progress_totals(Store& store, std::string_view job_id) {
  auto count = TotalsCount::begin(store, job_id);
  if (!count) return fail(count.error());
  if (!*count) return {};
  if (auto r = (*count)->read(); !r) return r;
  return (*count)->finish(store);
}

}  // namespace tarnwick::db
