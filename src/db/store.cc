#include "db/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "db/damaged_file.h"
#include "db/progress_totals.h"

// The pre-update hook of SQLite, which Debian's library is built with; its header declares it
// only for builds that define SQLITE_ENABLE_PREUPDATE_HOOK before it is first included.
#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
extern "C" {
void* sqlite3_preupdate_hook(sqlite3* db,
                             void (*hook)(void* context, sqlite3* db, int op, const char* database, const char* table,
                                          sqlite3_int64 old_rowid, sqlite3_int64 new_rowid),
                             void* context);
int sqlite3_preupdate_old(sqlite3* db, int column, sqlite3_value** value);
int sqlite3_preupdate_new(sqlite3* db, int column, sqlite3_value** value);
}
#endif

namespace tarnwick::db {
namespace fs = std::filesystem;
namespace {

// The tables as a new file gets them. Columns added after the first release are not here: the
// migrations below add them, to new and old files alike, so both end with the same columns in
// the same order.
constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  source TEXT NOT NULL,
  source_label TEXT NOT NULL,
  folder_name TEXT NOT NULL,
  gallery_id TEXT NOT NULL,
  gallery_title TEXT NOT NULL,
  status TEXT NOT NULL,
  first_visible_at TEXT,
  preview_long_edge INTEGER NOT NULL,
  preview_quality INTEGER NOT NULL,
  pair_mode TEXT NOT NULL DEFAULT 'both',
  raw_folder TEXT,
  jpeg_folder TEXT,
  target_collection_id TEXT,
  server TEXT,
  workspace_id TEXT
);
CREATE TABLE IF NOT EXISTS destinations (
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  path TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'full',
  PRIMARY KEY (job_id, idx)
);
CREATE TABLE IF NOT EXISTS files (
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  id INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  dest_rel TEXT,
  size INTEGER NOT NULL,
  kind TEXT NOT NULL,
  source_hash TEXT,
  preview_status TEXT NOT NULL,
  preview_path TEXT,
  preview_error TEXT,
  upload_status TEXT NOT NULL,
  asset_id TEXT,
  upload_error TEXT,
  uploaded_at TEXT,
  video_status TEXT NOT NULL DEFAULT 'n/a',
  video_id TEXT,
  video_upload_url TEXT,
  video_upload_stream TEXT,
  video_upload_length INTEGER,
  video_sent INTEGER NOT NULL DEFAULT 0,
  video_reach INTEGER,
  video_error TEXT,
  video_upgrade_url TEXT,
  PRIMARY KEY (job_id, id)
);
CREATE TABLE IF NOT EXISTS copies (
  job_id TEXT NOT NULL,
  file_id INTEGER NOT NULL,
  dest_idx INTEGER NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  PRIMARY KEY (job_id, file_id, dest_idx),
  FOREIGN KEY (job_id, file_id) REFERENCES files(job_id, id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS originals (
  job_id TEXT NOT NULL,
  key TEXT NOT NULL,
  file_id INTEGER,
  rel_path TEXT NOT NULL,
  path TEXT NOT NULL DEFAULT '',
  original_id TEXT,
  upload_id TEXT,
  part_size INTEGER,
  expires_at TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  sha256 TEXT,
  size INTEGER,
  error TEXT,
  upgrade_url TEXT,
  restarts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (job_id, key),
  FOREIGN KEY (job_id) REFERENCES jobs(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS original_parts (
  job_id TEXT NOT NULL,
  key TEXT NOT NULL,
  n INTEGER NOT NULL,
  etag TEXT NOT NULL,
  PRIMARY KEY (job_id, key, n),
  FOREIGN KEY (job_id, key) REFERENCES originals(job_id, key) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS cull_signals (
  job_id TEXT NOT NULL,
  file_id INTEGER NOT NULL,
  captured_at INTEGER NOT NULL,
  sharp REAL NOT NULL,
  peak REAL NOT NULL,
  face_sharp REAL,
  embedding BLOB,
  model TEXT,
  faces TEXT,
  camera TEXT,
  width INTEGER,
  height INTEGER,
  lens TEXT,
  focal_mm REAL,
  f_number REAL,
  exposure TEXT,
  iso INTEGER,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (job_id, file_id),
  FOREIGN KEY (job_id, file_id) REFERENCES files(job_id, id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS left_behind (
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (job_id, rel_path)
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// The status comes first in the indexes that serve the snapshot's lists: they pick the few
// rows of a job in one status, while reads of a whole job keep walking its rows by primary key
// (an index led by the job id would draw the planner away from that).
constexpr std::string_view kCreateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS files_video_status ON files(video_status);
CREATE INDEX IF NOT EXISTS files_cull_status ON files(cull_status);
CREATE INDEX IF NOT EXISTS files_cull_waiting ON files(job_id, id) WHERE cull_status IN ('pending', 'waiting_model');
CREATE INDEX IF NOT EXISTS copies_status_job ON copies(status, job_id, dest_idx, file_id);
CREATE INDEX IF NOT EXISTS files_video_status_job ON files(video_status, job_id);
CREATE INDEX IF NOT EXISTS files_upload_status_job ON files(upload_status, job_id, uploaded_at);
CREATE INDEX IF NOT EXISTS files_preview_status_job ON files(preview_status, job_id);
)sql"
// One small index per part of the attention list, holding only that part's rows in the order
// the list gives them, so the snapshot finds its first 50 items without reading or sorting the
// rest. Rows outside a part cost nothing to write, and a healthy job has few rows in any.
R"sql(
CREATE INDEX IF NOT EXISTS attention_copies_failed ON copies(job_id, file_id, dest_idx) WHERE status = 'failed';
CREATE INDEX IF NOT EXISTS attention_reads_failed ON files(job_id, id) WHERE read_problem IS NOT NULL;
CREATE INDEX IF NOT EXISTS attention_previews_failed ON files(job_id, id) WHERE preview_status = 'failed';
CREATE INDEX IF NOT EXISTS attention_uploads_failed ON files(job_id, id) WHERE upload_status = 'failed';
CREATE INDEX IF NOT EXISTS attention_videos_failed ON files(job_id, id) WHERE video_status = 'failed';
CREATE INDEX IF NOT EXISTS attention_culls_failed ON files(job_id, id) WHERE cull_status = 'failed';
CREATE INDEX IF NOT EXISTS attention_unsupported ON files(job_id, id) WHERE preview_status = 'unsupported';
CREATE INDEX IF NOT EXISTS attention_raws_held ON files(job_id, id) WHERE preview_status = 'plan';
CREATE INDEX IF NOT EXISTS attention_videos_held ON files(job_id, id) WHERE video_status = 'plan';
CREATE INDEX IF NOT EXISTS attention_originals ON originals(job_id, key) WHERE status IN ('failed', 'held');
-- The snapshot's video list, held in the order it shows (uploading, processing, failed,
-- pending, ready, each by file id) with every column it shows: the first 50 are read from the
-- index's first pages and the rest never, however many videos a large card brings. (An earlier
-- form kept them by file id only and made every snapshot rank all of them.)
DROP INDEX IF EXISTS video_list;
CREATE INDEX IF NOT EXISTS video_list_ranked ON files(job_id,
  CASE video_status WHEN 'uploading' THEN 0 WHEN 'processing' THEN 1 WHEN 'failed' THEN 2
                    WHEN 'pending' THEN 3 ELSE 4 END,
  id, video_status, rel_path, size, video_sent)
  WHERE video_status IN ('pending', 'uploading', 'processing', 'ready', 'failed');
-- The first message of a video held back and of an original that needs the user: without them
-- a job with none would walk all its files (or originals) at every snapshot to find that out.
CREATE INDEX IF NOT EXISTS video_hold ON files(job_id, id) WHERE video_status = 'off' AND video_error IS NOT NULL;
CREATE INDEX IF NOT EXISTS originals_first_error ON originals(job_id, key)
  WHERE status IN ('failed', 'held') AND error IS NOT NULL;
-- The newest published previews, read backwards from the end: photos published in the same
-- second (every one of a fast upload) would otherwise all be sorted by id at every snapshot.
CREATE INDEX IF NOT EXISTS recent_previews ON files(job_id, uploaded_at, id)
  WHERE upload_status = 'done' AND preview_path IS NOT NULL;
)sql";

struct ColumnMigration {
  std::string_view column;
  std::string_view definition;  // what follows ADD COLUMN
};

struct TableMigrations {
  std::string_view table;
  std::vector<ColumnMigration> columns;  // checked in this order
};

// Columns that files of earlier versions may lack. Several are already in the CREATE
// statements; their check finds them on a new file and runs nothing.
const std::vector<TableMigrations>& migrations() {
  static const std::vector<TableMigrations> all = {
      {"jobs",
       {{"pair_mode", "pair_mode TEXT NOT NULL DEFAULT 'both'"},
        {"raw_folder", "raw_folder TEXT"},
        {"jpeg_folder", "jpeg_folder TEXT"},
        {"target_collection_id", "target_collection_id TEXT"},
        {"review", "review INTEGER NOT NULL DEFAULT 0"},
        {"server", "server TEXT"},
        {"workspace_id", "workspace_id TEXT"},
        {"filters", "filters TEXT"},
        {"job_number", "job_number TEXT"},
        {"job_name", "job_name TEXT"},
        {"card_number", "card_number INTEGER"},
        {"card_name", "card_name TEXT"},
        {"card_folder_name", "card_folder_name TEXT"},
        {"active_ms", "active_ms INTEGER NOT NULL DEFAULT 0"},
        {"copy_ms", "copy_ms INTEGER NOT NULL DEFAULT 0"},
        {"cull", "cull INTEGER NOT NULL DEFAULT 0"},
        {"originals", "originals TEXT NOT NULL DEFAULT 'off'"},
        {"originals_hold_error", "originals_hold_error TEXT"},
        {"originals_hold_upgrade_url", "originals_hold_upgrade_url TEXT"},
        {"handoff_at", "handoff_at TEXT"},
        {"cull_started_at", "cull_started_at TEXT"},
        {"cull_scored_at", "cull_scored_at TEXT"},
        {"cull_done_at", "cull_done_at TEXT"},
        {"hidden_at", "hidden_at TEXT"},
        {"select_first", "select_first INTEGER NOT NULL DEFAULT 0"},
        {"selects_copy_at", "selects_copy_at TEXT"},
        {"source_problem", "source_problem TEXT"},
        {"stop_reason", "stop_reason TEXT"},
        {"source_identity", "source_identity TEXT"},
        {"source_capacity", "source_capacity INTEGER"},
        {"sidecars_writing", "sidecars_writing INTEGER NOT NULL DEFAULT 0"}}},
      {"files",
       {{"face_count", "face_count INTEGER"},
        {"dest_rel", "dest_rel TEXT"},
        {"rotate", "rotate INTEGER NOT NULL DEFAULT 0"},
        {"straighten", "straighten REAL NOT NULL DEFAULT 0"},
        {"eyes_closed_count", "eyes_closed_count INTEGER"},
        {"eyes_closed_main", "eyes_closed_main INTEGER"},
        {"video_status", "video_status TEXT NOT NULL DEFAULT 'n/a'"},
        {"video_id", "video_id TEXT"},
        {"video_upload_url", "video_upload_url TEXT"},
        {"video_upload_stream", "video_upload_stream TEXT"},
        {"video_upload_length", "video_upload_length INTEGER"},
        {"video_sent", "video_sent INTEGER NOT NULL DEFAULT 0"},
        {"video_reach", "video_reach INTEGER"},
        {"video_error", "video_error TEXT"},
        {"video_upgrade_url", "video_upgrade_url TEXT"},
        {"cull_status", "cull_status TEXT NOT NULL DEFAULT 'n/a'"},
        {"cull_error", "cull_error TEXT"},
        {"cull_override", "cull_override TEXT"},
        {"judge_moment", "judge_moment TEXT"},
        {"judge_people", "judge_people INTEGER"},
        {"judge_keep", "judge_keep INTEGER"},
        {"judge_issues", "judge_issues TEXT"},
        {"judge_why", "judge_why TEXT"},
        {"judge_model", "judge_model TEXT"},
        {"judge_status", "judge_status TEXT"},
        {"cull_place", "cull_place TEXT"},
        {"sort_problem", "sort_problem TEXT"},
        {"modified_ns", "modified_ns INTEGER"},
        {"read_problem", "read_problem TEXT"},
        {"source_stamp", "source_stamp TEXT"}}},
      {"copies",
       {{"read_back_failed", "read_back_failed INTEGER NOT NULL DEFAULT 0"},
        {"kept_unlike_card", "kept_unlike_card INTEGER NOT NULL DEFAULT 0"},
        {"refused_upload", "refused_upload TEXT"}}},
      {"destinations",
       {{"role", "role TEXT NOT NULL DEFAULT 'full'"},
        {"filesystem", "filesystem TEXT"},
        {"problem", "problem TEXT"},
        {"resolved", "resolved TEXT"},
        {"sweep_owed", "sweep_owed INTEGER NOT NULL DEFAULT 0"},
        {"folder", "folder TEXT"}}},
      {"cull_signals",
       {{"faces", "faces TEXT"},
        {"camera", "camera TEXT"},
        {"width", "width INTEGER"},
        {"height", "height INTEGER"},
        {"lens", "lens TEXT"},
        {"focal_mm", "focal_mm REAL"},
        {"f_number", "f_number REAL"},
        {"exposure", "exposure TEXT"},
        {"iso", "iso INTEGER"}}},
  };
  return all;
}

Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table) {
  return conn.column<std::string>(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
}

Result<void> migrate(Connection& conn) {
  for (const auto& table : migrations()) {
    auto present = column_names(conn, table.table);
    if (!present) return fail(present.error());
    for (const auto& col : table.columns) {
      if (std::find(present->begin(), present->end(), col.column) != present->end()) continue;
      auto added = conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table.table, col.definition));
      if (!added) return fail(added.error());
    }
  }
  return {};
}

// How long a start waits in all for the file while another start on it gets it ready. The first
// start on a new file holds it through several flushes to disk (the switch to WAL, made before
// synchronous=NORMAL applies, flushes the folder, the rollback journal and the file; the schema's
// commit the new write-ahead log and the folder again), and on a disk busy with other writers
// that takes far longer than SQLite's busy time-out of 5 s: every other start would fail with
// "database is locked".
constexpr std::chrono::seconds kSetupPatience{60};

// Runs `step` again while it fails on a file another connection holds, up to kSetupPatience in
// all. A try may itself wait out the busy handler; some do not wait on it at all (the switch to
// WAL).
template <class Step>
Result<void> patiently(Connection& conn, Step step) {
  const auto deadline = std::chrono::steady_clock::now() + kSetupPatience;
  for (;;) {
    auto r = step();
    if (r || (sqlite3_errcode(conn.raw()) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The tables, the columns later versions added and the indexes, in one transaction: a start
// killed halfway, or another start on the same file at the same instant, leaves the schema it
// found or the whole new one, never a table with half its new columns.
Result<void> make_schema(Connection& conn) {
  if (auto r = patiently(conn, [&] { return conn.exec("BEGIN IMMEDIATE"); }); !r) return r;
  auto made = [&]() -> Result<void> {
    if (auto r = conn.exec(kCreateTables); !r) return r;
    if (auto r = migrate(conn); !r) return r;
    if (auto r = conn.exec(kCreateIndexes); !r) return r;
    return conn.exec("COMMIT");
  }();
  if (!made && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return made;
}

Result<void> configure(Connection& conn, bool foreign_keys) {
  // The first connections to a new file switch it to WAL together, and SQLite does not wait on
  // its busy handler for that switch: the others would fail at once with "database is locked".
  if (auto r = patiently(conn, [&] { return conn.pragma("journal_mode", "WAL"); }); !r) return r;
  if (foreign_keys) {
    if (auto r = conn.pragma("foreign_keys", "ON"); !r) return r;
  }
  return conn.pragma("synchronous", "NORMAL");
}

}  // namespace

Result<Connection> open_configured(const fs::path& file, bool foreign_keys) {
  auto conn = Connection::open(file);
  if (!conn) return fail(conn.error());
  if (auto r = configure(*conn, foreign_keys); !r) {
    conn->keep_wal_on_close();
    return fail(r.error());
  }
  return conn;
}

namespace {

// A statement that met ingest.db damaged: whatever start-up reads, the marker makes the next start
// check the file and set it aside, and meanwhile every panel that reads it says so in one sentence
// rather than in SQLite's words. The marker is written once a run; a failed write is tried again
// at the next damage met.
DamageHandler mark_job_history_damaged(fs::path file) {
  auto marked = std::make_shared<std::atomic<bool>>(false);
  return [file = std::move(file), marked](const AppError& sqlite_error) {
    if (!marked->load()) {
      if (auto r = mark_damaged(file, sqlite_error.text()); r) {
        marked->store(true);
        std::cerr << "Tarnwick: the job history " << file.string() << " is damaged (" << sqlite_error.text()
                  << "); it is set aside at the next start at the latest\n";
      } else {
        std::cerr << "Tarnwick: the job history " << file.string() << " is damaged (" << sqlite_error.text()
                  << "): " << r.error().text() << "\n";
      }
    }
    return AppError::db(std::string(kJobHistoryDamaged));
  };
}

// Room for a few hundred pages of the write-ahead log, whatever a reader still holds of it.
constexpr off_t kReserveBytes = 1024 * 1024;

}  // namespace

void Store::keep_reserve(fs::path file) {
  std::lock_guard lock(reserve_mutex_);
  if (!file.empty()) reserve_ = std::move(file);
  std::error_code ec;
  if (reserve_.empty() || fs::exists(reserve_, ec) || ec) return;
  // Allocated, not sparse: the point is to hold real blocks that can be given back.
  const fs::path temp = reserve_.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool allocated = ::posix_fallocate(fd, 0, kReserveBytes) == 0;
    const bool closed = ::close(fd) == 0;
    if (allocated && closed) {
      fs::rename(temp, reserve_, ec);
      if (!ec) return;
    }
  }
  fs::remove(temp, ec);
}

bool Store::release_reserve() {
  std::lock_guard lock(reserve_mutex_);
  std::error_code ec;
  return !reserve_.empty() && fs::remove(reserve_, ec);
}

Result<std::shared_ptr<Store>> open_store(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    return fail(AppError::io(fmt::format("Couldn't create the folder {}: {}", data_dir.string(), ec.message())));
  }
  const fs::path file = data_dir / "ingest.db";
  auto conn = Connection::open(file);
  if (!conn) return fail(conn.error());
  // One handler for the writing connection and the reading ones: the marker is written once a run.
  const DamageHandler damaged = mark_job_history_damaged(file);
  conn->on_damage(damaged);
  auto prepared = [&]() -> Result<void> {
    if (auto r = configure(*conn, true); !r) return r;
    // A large wedding is recorded in one transaction of some 100,000 rows over several indexes;
    // with SQLite's default 2 MB page cache that transaction spills pages to disk mid-way.
    if (auto r = conn->pragma("cache_size", "-32768"); !r) return r;
    if (auto r = make_schema(*conn); !r) return r;
    return install_progress_totals(*conn);
  }();
  if (!prepared) {
    // A file that fails here may be set aside as damaged: its -wal stays beside it as it was.
    conn->keep_wal_on_close();
    return fail(prepared.error());
  }
  auto store = std::make_shared<Store>(std::move(*conn), file, damaged);
  store->keep_reserve(data_dir / "ingest.db-reserve");
  return store;
}

Result<std::int64_t> store_writes(Store& store) { return store.writes(); }

Store::~Store() {
  if (conn_.raw() != nullptr) sqlite3_preupdate_hook(conn_.raw(), nullptr, nullptr);
}

// SQLite's pre-update hook sees every row this connection writes, whatever writes it (a
// statement, a trigger, a foreign key's cascade), at the cost of a call and a read of one column
// for each row: a large job's insert takes under a tenth longer, where a trigger's sub-program
// for each row made it take half as long again (db/progress_totals.cc). Nothing of it is stored
// in ingest.db, so a file of any version needs nothing added; the reading connections write
// nothing.
void Store::watch_job_writes() {
  // A table's columns keep their places as later versions add columns after them. A store whose
  // tables can't be read this way counts every write for every job, as writes() does.
  auto columns = conn_.each_row(
      "SELECT m.name, p.cid FROM sqlite_schema m JOIN pragma_table_info(m.name) p "
      "WHERE m.type = 'table' AND p.name = iif(m.name = 'jobs', 'id', 'job_id')",
      [&](const Statement& row) -> Result<void> {
        auto table = row.get<std::string>(0);
        auto column = row.get<std::int64_t>(1);
        if (table && column) job_column_[*table] = static_cast<int>(*column);
        return {};
      });
  if (!columns) job_column_.clear();
  sqlite3_preupdate_hook(conn_.raw(), &Store::note_row_write, this);
}

void Store::note_row_write(void* context, sqlite3* db, int op, const char* database, const char* table,
                           sqlite3_int64, sqlite3_int64) {
  auto& store = *static_cast<Store*>(context);
  // The connection's own temporary tables (the running totals) follow the rows of ingest.db in
  // the same statement.
  const std::string_view schema(database);
  if (schema == "temp") return;
  try {
    const auto column = store.job_column_.find(std::string_view(table));
    if (schema != "main" || column == store.job_column_.end()) {
      store.written_no_job_ = true;
      return;
    }
    const auto note = [&](sqlite3_value* value) {
      if (value == nullptr || sqlite3_value_type(value) != SQLITE_TEXT) {
        store.written_no_job_ = true;
        return;
      }
      const std::string_view job(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                                 static_cast<std::size_t>(sqlite3_value_bytes(value)));
      // A statement mostly writes rows of one job, one after the other.
      if (store.written_jobs_.empty() || store.written_jobs_.back() != job) store.written_jobs_.emplace_back(job);
    };
    sqlite3_value* value = nullptr;
    if (op != SQLITE_INSERT) {
      note(sqlite3_preupdate_old(db, column->second, &value) == SQLITE_OK ? value : nullptr);
    }
    if (op != SQLITE_DELETE) {
      value = nullptr;
      note(sqlite3_preupdate_new(db, column->second, &value) == SQLITE_OK ? value : nullptr);
    }
  } catch (...) {
    // Nothing may leave the hook into SQLite; a write that can't be told apart counts for all.
    store.written_no_job_ = true;
  }
}

void Store::publish_job_writes() {
  if (written_jobs_.empty() && !written_no_job_) return;
  {
    std::lock_guard lock(job_writes_mutex_);
    ++job_write_count_;
    if (written_no_job_) no_job_writes_ = job_write_count_;
    for (std::string& job : written_jobs_) {
      const auto found = job_writes_.find(job);
      if (found != job_writes_.end()) {
        found->second = job_write_count_;
      } else {
        job_writes_.emplace(std::move(job), job_write_count_);
      }
    }
  }
  written_jobs_.clear();
  written_no_job_ = false;
}

std::int64_t Store::job_writes(std::string_view job_id) const {
  std::lock_guard lock(job_writes_mutex_);
  const auto found = job_writes_.find(job_id);
  return std::max(no_job_writes_, found != job_writes_.end() ? found->second : 0);
}

Result<Store::Lease> Store::lease_reader() {
  {
    std::unique_lock lock(readers_mutex_);
    reader_back_.wait(lock, [&] { return !idle_readers_.empty() || open_readers_ < kReaders; });
    if (!idle_readers_.empty()) {
      Connection conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return Lease(*this, std::move(conn));
    }
    ++open_readers_;
  }
  // Opened outside the lock: the others' reads go on meanwhile.
  auto opened = [&]() -> Result<Connection> {
    auto conn = Connection::open_reading(file_);
    if (!conn) return conn;
    if (damage_) conn->on_damage(damage_);
    // Reads of a whole large job (its rows for the cull view, its totals counted) fit in a few
    // megabytes of their own.
    if (auto r = conn->pragma("cache_size", "-8192"); !r) return fail(r.error());
    return conn;
  }();
  if (!opened) {
    std::lock_guard lock(readers_mutex_);
    --open_readers_;
    reader_back_.notify_one();
    return fail(opened.error());
  }
  return Lease(*this, std::move(*opened));
}

void Store::give_back(Connection conn) {
  {
    std::lock_guard lock(readers_mutex_);
    idle_readers_.push_back(std::move(conn));
  }
  reader_back_.notify_one();
}

}  // namespace tarnwick::db
