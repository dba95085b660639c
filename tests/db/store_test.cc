#include "db/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <string>
#include <vector>

#include "search/search_db.h"
#include "testing/damaged_pages.h"
#include "testing/temp_dir.h"

namespace tarnwick::db {
namespace {

// The columns of the jobs table once a start has brought a file up to date.
constexpr std::size_t kJobColumns = 42;


namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> columns(Store& store, const std::string& table) {
  std::vector<std::string> names;
  auto r = store.with_conn([&](Connection& c) {
    return c.each_row("SELECT name FROM pragma_table_info(?1)", [&](const Statement& row) -> Result<void> {
      names.push_back(*row.get<std::string>(0));
      return {};
    }, table);
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return names;
}

std::int64_t count(Store& store, const std::string& sql) {
  std::int64_t n = -1;
  auto r = store.with_conn([&](Connection& c) {
    return c.each_row(sql, [&](const Statement& row) -> Result<void> {
      n = *row.get<std::int64_t>(0);
      return {};
    });
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return n;
}

TEST(Store, NewFileHasEveryTableWithColumnsInOrder) {
  TempDir dir;
  auto store = open_store(dir / "nested" / "data");
  ASSERT_TRUE(store) << store.error().text();

  EXPECT_EQ(columns(**store, "jobs"),
            (std::vector<std::string>{
                "id", "created_at", "source", "source_label", "folder_name", "gallery_id", "gallery_title", "status",
                "first_visible_at", "preview_long_edge", "preview_quality", "pair_mode", "raw_folder", "jpeg_folder",
                "target_collection_id", "server", "workspace_id", "review", "filters", "job_number", "job_name",
                "card_number", "card_name", "card_folder_name", "active_ms", "copy_ms", "cull", "originals",
                "originals_hold_error", "originals_hold_upgrade_url", "handoff_at", "cull_started_at",
                "cull_scored_at", "cull_done_at", "hidden_at", "select_first", "selects_copy_at", "source_problem",
                "stop_reason", "source_identity", "source_capacity", "sidecars_writing"}));
  EXPECT_EQ(columns(**store, "files"),
            (std::vector<std::string>{
                "job_id", "id", "rel_path", "dest_rel", "size", "kind", "source_hash", "preview_status",
                "preview_path", "preview_error", "upload_status", "asset_id", "upload_error", "uploaded_at",
                "video_status", "video_id", "video_upload_url", "video_upload_stream", "video_upload_length",
                "video_sent", "video_reach", "video_error", "video_upgrade_url", "face_count", "rotate", "straighten",
                "eyes_closed_count", "eyes_closed_main", "cull_status", "cull_error", "cull_override", "judge_moment",
                "judge_people", "judge_keep", "judge_issues", "judge_why", "judge_model", "judge_status",
                "cull_place", "sort_problem", "modified_ns", "read_problem", "source_stamp"}));
  EXPECT_EQ(columns(**store, "destinations"),
            (std::vector<std::string>{"job_id", "idx", "path", "role", "filesystem", "problem", "resolved",
                                      "sweep_owed", "folder"}));
  EXPECT_EQ(columns(**store, "cull_signals").size(), 18u);
  EXPECT_EQ(columns(**store, "left_behind"), (std::vector<std::string>{"job_id", "rel_path", "reason"}));
  EXPECT_EQ(count(**store, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 9);
  EXPECT_EQ(count(**store, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                           "('files_video_status', 'files_cull_status')"),
            2);
  EXPECT_EQ(count(**store, "PRAGMA foreign_keys"), 1);
  std::string mode;
  ASSERT_TRUE((*store)->with_conn([&](Connection& c) {
    return c.each_row("PRAGMA journal_mode", [&](const Statement& row) -> Result<void> {
      mode = *row.get<std::string>(0);
      return {};
    });
  }));
  EXPECT_EQ(mode, "wal");
}

TEST(Store, OldFileGetsMissingColumnsOnceAndKeepsItsRows) {
  TempDir dir;
  {
    // A file of an early version: no cull columns, no destination roles, no pair mode.
    auto conn = Connection::open(dir / "ingest.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(R"sql(
      CREATE TABLE jobs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, source TEXT NOT NULL,
        source_label TEXT NOT NULL, folder_name TEXT NOT NULL, gallery_id TEXT NOT NULL,
        gallery_title TEXT NOT NULL, status TEXT NOT NULL, first_visible_at TEXT,
        preview_long_edge INTEGER NOT NULL, preview_quality INTEGER NOT NULL);
      CREATE TABLE destinations (job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
        idx INTEGER NOT NULL, path TEXT NOT NULL, PRIMARY KEY (job_id, idx));
      CREATE TABLE files (job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, id INTEGER NOT NULL,
        rel_path TEXT NOT NULL, size INTEGER NOT NULL, kind TEXT NOT NULL, source_hash TEXT,
        preview_status TEXT NOT NULL, preview_path TEXT, preview_error TEXT, upload_status TEXT NOT NULL,
        asset_id TEXT, upload_error TEXT, uploaded_at TEXT, PRIMARY KEY (job_id, id));
      INSERT INTO jobs VALUES ('j1', '2025-06-01T10:00:00Z', '/media/card', 'EOS', 'Wedding', 'g', 'G',
        'complete', NULL, 2048, 85);
      INSERT INTO destinations VALUES ('j1', 0, '/mnt/a');
      INSERT INTO files VALUES ('j1', 1, 'DCIM/IMG_0001.CR3', 10, 'raw', 'abc', 'done', NULL, NULL, 'done',
        NULL, NULL, NULL);
    )sql"));
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  auto file_columns = columns(**store, "files");
  EXPECT_EQ(file_columns.size(), 43u);
  EXPECT_EQ(file_columns.back(), "source_stamp");
  // Its digest was taken before stamps were kept: none is made up for it.
  EXPECT_EQ(count(**store, "SELECT count(*) FROM files WHERE source_hash = 'abc' AND source_stamp IS NULL"), 1);
  EXPECT_EQ(count(**store, "SELECT count(*) FROM files WHERE cull_status = 'n/a' AND video_status = 'n/a' "
                           "AND rotate = 0 AND straighten = 0"),
            1);
  // Its destination's filesystem is unknown until the job's next pass records it.
  EXPECT_EQ(count(**store, "SELECT count(*) FROM destinations WHERE role = 'full' AND filesystem IS NULL"), 1);
  EXPECT_EQ(count(**store, "SELECT count(*) FROM jobs WHERE pair_mode = 'both' AND originals = 'off'"), 1);
  EXPECT_EQ(columns(**store, "jobs").size(), kJobColumns);
  EXPECT_EQ(count(**store, "SELECT count(*) FROM sqlite_master WHERE name = 'files_cull_status'"), 1);

  // A second start changes nothing: no ALTER, no new schema version.
  auto version = count(**store, "PRAGMA schema_version");
  store->reset();
  auto again = open_store(dir.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(count(**again, "PRAGMA schema_version"), version);
}

// Starts that meet one new profile at the same instant (two processes, or a start beside a
// tool): each sees the tables without the later columns, and each used to add them, one of them
// failing on a column the other had just added.
TEST(Store, StartsAtTheSameInstantOnANewProfileAllOpenItWhole) {
  TempDir dir;
  constexpr int kRounds = 15;
  constexpr int kStarts = 4;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path data = dir / std::to_string(round);
    std::latch ready(kStarts);
    std::vector<std::string> failures(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        ready.arrive_and_wait();
        auto store = open_store(data);
        if (!store) failures[i] = store.error().text();
      });
    }
    for (auto& t : starts) t.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
    auto store = open_store(data);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(columns(**store, "jobs").size(), kJobColumns);
  }
}

// What another start of the program (its own connection to the same file, which does not wait)
// does at the moment this start begins to add the columns an old file lacks: it tries to add one
// itself. SQLite tells each connection opened while the hook is installed of every statement it
// runs; the first ALTER is the moment.
struct OtherStart {
  Connection* conn = nullptr;
  bool tried = false;
  std::string began;  // "began", or SQLite's words for why it could not
};
OtherStart* other_start = nullptr;

int on_statement(unsigned, void*, void*, void* sql) {
  if (other_start == nullptr || other_start->tried) return 0;
  if (!std::string_view(static_cast<const char*>(sql)).starts_with("ALTER TABLE")) return 0;
  other_start->tried = true;
  auto begun = other_start->conn->exec("BEGIN IMMEDIATE");
  if (!begun) {
    other_start->began = begun.error().text();
    return 0;
  }
  other_start->began = "began";
  (void)other_start->conn->exec("ALTER TABLE jobs ADD COLUMN source_capacity INTEGER");
  (void)other_start->conn->exec("COMMIT");
  return 0;
}

int watch_statements(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
  return SQLITE_OK;
}

// A start that brings an old file up to date holds it for writing from its first look at the
// columns: another start cannot change the file between that look and the columns it adds (and
// make this start fail, or add a column twice); it waits, and then finds them all.
TEST(Store, AnotherStartCannotWriteBetweenAStartsLookAtAnOldFileAndItsChanges) {
  TempDir dir;
  // The file of the version before the last column: every table, every index, one column short.
  ASSERT_TRUE(open_store(dir.path()));
  {
    auto conn = Connection::open(dir / "ingest.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("ALTER TABLE jobs DROP COLUMN source_capacity"));
  }
  auto other = Connection::open(dir / "ingest.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->pragma("busy_timeout", "0"));
  OtherStart seen{.conn = &*other};
  other_start = &seen;
  using Entry = void (*)();
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<Entry>(watch_statements)), SQLITE_OK);
  auto store = open_store(dir.path());
  sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(watch_statements));
  other_start = nullptr;

  ASSERT_TRUE(seen.tried) << "the start added no column";
  EXPECT_EQ(seen.began, "database is locked");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(columns(**store, "jobs").size(), kJobColumns);
  // Its wait over, the other start finds nothing to add.
  auto present = other->column<std::string>("SELECT name FROM pragma_table_info('jobs')");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->size(), kJobColumns);
}

// A start that fails part of the way through bringing an old file up to date (here an index
// that cannot be made, after every column was added) leaves the file as it found it.
TEST(Store, AMigrationThatFailsHalfwayLeavesTheOldSchema) {
  TempDir dir;
  {
    auto conn = Connection::open(dir / "ingest.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(R"sql(
      CREATE TABLE jobs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, source TEXT NOT NULL,
        source_label TEXT NOT NULL, folder_name TEXT NOT NULL, gallery_id TEXT NOT NULL,
        gallery_title TEXT NOT NULL, status TEXT NOT NULL, first_visible_at TEXT,
        preview_long_edge INTEGER NOT NULL, preview_quality INTEGER NOT NULL);
      CREATE TABLE files_cull_status (x);
    )sql"));
  }
  auto store = open_store(dir.path());
  ASSERT_FALSE(store);
  auto conn = Connection::open(dir / "ingest.db");
  ASSERT_TRUE(conn);
  auto jobs = conn->column<std::string>("SELECT name FROM pragma_table_info('jobs')");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 11u);
  EXPECT_EQ(*conn->scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 'files'"), 0);
}

TEST(Store, DeletingAJobRemovesEverythingItOwnsButNotSettings) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  auto made = (*store)->transaction([](Connection& c) {
    return c.exec(R"sql(
      INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status,
        preview_long_edge, preview_quality) VALUES ('j1', '2025-06-01T10:00:00Z', '/s', 'S', 'F', 'g', 'G',
        'complete', 2048, 85);
      INSERT INTO destinations (job_id, idx, path) VALUES ('j1', 0, '/mnt/a');
      INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status)
        VALUES ('j1', 1, 'a.jpg', 1, 'jpeg', 'pending', 'n/a');
      INSERT INTO copies (job_id, file_id, dest_idx, status, error) VALUES ('j1', 1, 0, 'verified', NULL);
      INSERT INTO cull_signals (job_id, file_id, captured_at, sharp, peak, updated_at)
        VALUES ('j1', 1, 0, 1.0, 2.0, '2025-06-01T10:00:00Z');
      INSERT INTO originals (job_id, key, rel_path) VALUES ('j1', 'k', 'a.cr3');
      INSERT INTO original_parts VALUES ('j1', 'k', 1, 'etag');
      INSERT INTO settings VALUES ('cull_default', 'on');
    )sql");
  });
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE((*store)->with_conn([](Connection& c) { return c.run("DELETE FROM jobs WHERE id = ?1", "j1"); }));
  for (const char* table : {"destinations", "files", "copies", "cull_signals", "originals", "original_parts"}) {
    EXPECT_EQ(count(**store, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count(**store, "SELECT count(*) FROM settings"), 1);
}

// A job's write count moves with every write of the job's own rows and of rows of no job, once
// that write is committed, and with no other: a reader that reads the count before the rows
// never takes rows older than the count for current.
TEST(Store, AJobsWriteCountMovesWithItsOwnRowsOnceTheyAreCommitted) {
  TempDir dir;
  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened);
  Store& store = **opened;
  ASSERT_TRUE(store.transaction([](Connection& c) {
    return c.exec(R"sql(
      INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status,
        preview_long_edge, preview_quality) VALUES
        ('a', '2025-06-01T10:00:00Z', '/s', 'S', 'F', 'g', 'G', 'complete', 2048, 85),
        ('b', '2025-06-01T10:00:00Z', '/s', 'S', 'F', 'g', 'G', 'running', 2048, 85);
      INSERT INTO destinations (job_id, idx, path) VALUES ('a', 0, '/mnt/a'), ('b', 0, '/mnt/b');
      INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) VALUES
        ('a', 1, 'a.jpg', 1, 'jpeg', 'pending', 'n/a'), ('b', 1, 'b.jpg', 1, 'jpeg', 'pending', 'n/a');
      INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('a', 1, 0, 'verified'), ('b', 1, 0, 'pending');
    )sql");
  }));
  struct Case {
    std::string what;
    std::string sql;
    bool a, b;  // whose count moves
  };
  const Case cases[] = {
      {"b's run time", "UPDATE jobs SET active_ms = active_ms + 400 WHERE id = 'b'", false, true},
      {"a copy of b", "UPDATE copies SET status = 'verified' WHERE job_id = 'b'", false, true},
      {"a file of a", "UPDATE files SET preview_status = 'done' WHERE job_id = 'a'", true, false},
      {"a file of each", "UPDATE files SET upload_status = 'pending'", true, true},
      {"a setting", "INSERT INTO settings VALUES ('cull_default', 'on')", true, true},
      {"a's file removed, its copy with it", "DELETE FROM files WHERE job_id = 'a'", true, false},
      {"no row", "UPDATE files SET size = 2 WHERE job_id = 'nobody'", false, false},
      {"a read", "SELECT count(*) FROM files", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t a = store.job_writes("a");
    const std::int64_t b = store.job_writes("b");
    ASSERT_TRUE(store.with_conn([&](Connection& conn) { return conn.exec(c.sql); }));
    EXPECT_EQ(store.job_writes("a") != a, c.a);
    EXPECT_EQ(store.job_writes("b") != b, c.b);
  }

  const std::int64_t before = store.job_writes("b");
  ASSERT_TRUE(store.transaction([&](Connection& c) -> Result<void> {
    if (auto r = c.exec("UPDATE copies SET status = 'failed' WHERE job_id = 'b'"); !r) return r;
    EXPECT_EQ(store.job_writes("b"), before) << "counted before it is committed";
    return {};
  }));
  EXPECT_NE(store.job_writes("b"), before);
}

TEST(Store, FailedTransactionWritesNothing) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  auto r = (*store)->transaction([](Connection& c) -> Result<void> {
    if (auto a = c.run("INSERT INTO settings VALUES ('a', '1')"); !a) return a;
    return c.run("INSERT INTO settings VALUES ('a', '2')");  // primary key conflict
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(count(**store, "SELECT count(*) FROM settings"), 0);
}

TEST(Store, TypedReadsRefuseAnotherStorageClass) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  auto r = (*store)->with_conn([](Connection& c) {
    return c.each_row("SELECT 'text' AS value", [](const Statement& row) -> Result<void> {
      auto n = row.get<std::int64_t>(0);
      if (n) return fail(AppError::msg("read text as an integer"));
      return fail(n.error());
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid column type Text at index: 0, name: value");
}

// A connection opened later in the same process, then another program (the sqlite3 tool) writing
// and closing: that program must not take itself for the store's last user and take the
// write-ahead log away from the open store, which then keeps every write and reads on.
TEST(Store, AConnectionOpenedLaterLeavesTheOpenStoresLocksToIt) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE((*store)->with_conn([](Connection& c) { return c.run("INSERT INTO settings VALUES ('a', '1')"); }));
  auto later = Connection::open(dir / "ingest.db");
  ASSERT_TRUE(later) << later.error().text();

  const std::string tool = fmt::format("sqlite3 -cmd '.timeout 5000' '{}' \"INSERT INTO settings VALUES ('b', '2');\"",
                                       (dir / "ingest.db").string());
  ASSERT_EQ(std::system(tool.c_str()), 0) << tool;
  EXPECT_TRUE(fs::exists(dir / "ingest.db-wal")) << "the other program took the log away on closing";
  ASSERT_TRUE((*store)->with_conn([](Connection& c) { return c.run("INSERT INTO settings VALUES ('c', '3')"); }));
  EXPECT_EQ(count(**store, "SELECT count(*) FROM settings"), 3);
}

// A page of the files table that start-up never reads is overwritten with garbage: the store
// opens; sound statements and failures of another kind keep SQLite's words and leave no marker;
// each statement that meets the page fails with the one sentence for the panels, and the first
// leaves the marker beside the file with SQLite's words in it.
TEST(Store, AStatementThatMeetsADamagedPageSaysSoAndLeavesTheMarker) {
  TempDir dir;
  const fs::path file = dir / "ingest.db";
  const fs::path marker = dir / "ingest.db-damaged";
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->with_conn([](Connection& c) {
      return c.exec(
          "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
          "preview_long_edge, preview_quality) VALUES ('j', '2025-06-14T10:00:00Z', '/s', 'S', 'F', '', '', "
          "'complete', 2048, 85);"
          "INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) "
          "VALUES ('j', 1, 'DCIM/A.JPG', 10, 'jpeg', 'done', 'n/a')");
    }));
  }
  testing::spoil_page(file, testing::root_page(file, "files"));
  auto store = open_store(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM jobs"), 1);
  auto other = (*store)->with_conn([](Connection& c) { return c.run("INSERT INTO settings (key) VALUES ('k')"); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "NOT NULL constraint failed: settings.value");
  EXPECT_FALSE(fs::exists(marker)) << "only damage leaves the marker";

  const std::string sentence =
      "The job history is damaged: Tarnwick will set it aside and start a new one when it next starts.";
  for (const char* sql : {"SELECT rel_path FROM files", "UPDATE files SET size = 11"}) {
    SCOPED_TRACE(sql);
    auto met = (*store)->with_conn([&](Connection& c) { return c.exec(sql); });
    ASSERT_FALSE(met);
    EXPECT_EQ(met.error().text(), sentence);
    EXPECT_EQ(testing::file_text(marker), "database disk image is malformed\n");
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(SearchDb, NewProfileGetsEmptyIndexAndModelNotInstalled) {
  TempDir dir;
  auto search = open_search_db(dir / "ort.so", dir.path(), dir / "cache");
  ASSERT_TRUE(search) << search.error().text();
  auto& s = **search;
  ASSERT_TRUE(std::holds_alternative<SearchModelNotInstalled>(s.model));
  EXPECT_EQ(std::get<SearchModelNotInstalled>(s.model).size, 315807148u);
  EXPECT_EQ(s.thumbs_dir, dir / "cache" / "search-thumbs");

  // Removing a folder removes its photos, and a freed photo id is never given again.
  ASSERT_TRUE(s.db.exec(R"sql(
    INSERT INTO folders (id, path, added_at) VALUES (1, '/p', 'now');
    INSERT INTO photos (folder_id, path, size, modified) VALUES (1, '/p/a.jpg', 1, 1);
    DELETE FROM folders WHERE id = 1;
    INSERT INTO folders (id, path, added_at) VALUES (2, '/q', 'now');
    INSERT INTO photos (folder_id, path, size, modified) VALUES (2, '/q/b.jpg', 1, 1);
  )sql"));
  std::int64_t photos = 0, last_id = 0;
  ASSERT_TRUE(s.db.each_row("SELECT count(*), max(id) FROM photos", [&](const Statement& row) -> Result<void> {
    photos = *row.get<std::int64_t>(0);
    last_id = *row.get<std::int64_t>(1);
    return {};
  }));
  EXPECT_EQ(photos, 1);
  EXPECT_EQ(last_id, 2);
}

TEST(SearchDb, ModelIsReadyOnlyWhenEveryFileHasItsExactSize) {
  TempDir dir;
  auto model_dir = dir / "models" / "embeddinggemma-2-q4";
  for (const auto& f : kSearchModelFiles) {
    auto path = model_dir / std::string(f.name);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).close();
    std::filesystem::resize_file(path, f.size);  // sparse: the size is what counts
  }
  auto ready = open_search_db({}, dir.path(), dir / "cache");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(std::holds_alternative<SearchModelReady>((*ready)->model));

  std::filesystem::resize_file(model_dir / "tokenizer.json", 1);
  auto truncated = open_search_db({}, dir.path(), dir / "cache");
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(std::holds_alternative<SearchModelNotInstalled>((*truncated)->model));
}

}  // namespace
}  // namespace tarnwick::db
