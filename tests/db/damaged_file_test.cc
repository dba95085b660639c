/*
 * Tests the check that tells a damaged database file from one that is missing, locked or
 * unreadable, and the step that moves a damaged file out of the way. The check runs on real SQLite
 * files in a temporary folder: one is closed before its bytes are overwritten, another stays
 * locked by a live connection. The move runs on plain text files, whose contents show afterwards
 * which file went where.
 */
#include "db/damaged_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "db/sqlite.h"
#include "db/store.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A real ingest.db of the store, closed.
fs::path made_store(const TempDir& dir) {
  // The result is a temporary, destroyed at the end of this statement, so no connection is left on
  // the file when a test overwrites it.
  EXPECT_TRUE(open_store(dir.path()));
  return dir / "ingest.db";
}

// Overwrites one whole page with 0xff, counting from 1 as SQLite does and taking pages to be 4096
// bytes: page 3 starts at byte 8192. Opening for both reading and writing keeps the rest of the
// file, where writing alone would truncate it.
void spoil_page(const fs::path& file, int page) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(page - 1) * 4096);
  const std::string garbage(4096, '\xff');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(DamagedFileTest, OnlyCorruptionOrNotADatabaseCounts) {
  TempDir dir;
  const fs::path file = made_store(dir);
  EXPECT_FALSE(file_is_damaged(file)) << "a sound file";
  EXPECT_FALSE(file_is_damaged(dir / "missing.db"));
  fs::create_directory(dir / "folder.db");
  EXPECT_FALSE(file_is_damaged(dir / "folder.db")) << "a folder in the file's place";

  write_text(dir / "text.db", std::string(8192, 'x'));
  EXPECT_TRUE(file_is_damaged(dir / "text.db")) << "not a database";

  // The damage goes to the root page of the files table, so the file's header stays intact and a
  // check that stops at the header would miss it. The lambda's scope ends the connection before
  // the page is overwritten.
  auto page = [&] {
    auto conn = Connection::open(file);
    return *conn->scalar<std::int64_t>("SELECT rootpage FROM sqlite_master WHERE name = 'files'");
  }();
  spoil_page(file, static_cast<int>(page));
  EXPECT_TRUE(file_is_damaged(file)) << "a damaged page";
}

TEST(DamagedFileTest, ABusyOrUnreadableFileIsNotDamaged) {
  TempDir dir;
  const fs::path file = dir / "locked.db";
  {
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  }
  // Another connection holds the file's exclusive lock: the check waits its busy time-out out
  // and finds the file busy, not damaged.
  auto holder = Connection::open(file);
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)"));
  EXPECT_FALSE(file_is_damaged(file));
  // In exclusive locking mode SQLite keeps the lock past the commit, so holder is then given a
  // connection to another file.
  ASSERT_TRUE(holder->exec("COMMIT"));
  *holder = std::move(*Connection::open(dir / "other.db"));

  // Unreadable to the user that runs the program.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::run_without_privilege([&] { return file_is_damaged(file) ? "damaged" : "not damaged"; }),
            "not damaged");
}

TEST(DamagedFileTest, SetAsideKeepsTheLogBesideTheFileUnderANewName) {
  TempDir dir;
  write_text(dir / "ingest.db", "main");
  write_text(dir / "ingest.db-wal", "wal");
  write_text(dir / "ingest.db-shm", "shm");
  // Colons in the time become dashes in the name: 14:06:45Z gives 14-06-45Z.
  auto kept = set_aside_damaged(dir / "ingest.db", "2026-12-19T14:06:45Z");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, dir / "ingest-damaged-2026-12-19T14-06-45Z.db");
  EXPECT_EQ(read_text(*kept), "main");
  EXPECT_EQ(read_text(dir / "ingest-damaged-2026-12-19T14-06-45Z.db-wal"), "wal");
  EXPECT_EQ(read_text(dir / "ingest-damaged-2026-12-19T14-06-45Z.db-shm"), "shm");
  EXPECT_FALSE(fs::exists(dir / "ingest.db"));
  EXPECT_FALSE(fs::exists(dir / "ingest.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "ingest.db-shm"));

  // A second damaged file in the same second takes the next name; a file without a log too.
  write_text(dir / "ingest.db", "second");
  kept = set_aside_damaged(dir / "ingest.db", "2026-12-19T14:06:45Z");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, dir / "ingest-damaged-2026-12-19T14-06-45Z-2.db");
  EXPECT_EQ(read_text(*kept), "second");
  EXPECT_FALSE(fs::exists(dir / "ingest-damaged-2026-12-19T14-06-45Z-2.db-wal"));
}

TEST(DamagedFileTest, AFileThatCannotMoveIsNamedInTheError) {
  TempDir dir;
  // Nothing was written at this path, so the move has no file to act on.
  auto kept = set_aside_damaged(dir / "ingest.db", "2026-12-19T14:06:45Z");
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().text().find((dir / "ingest.db").string()), std::string::npos) << kept.error().text();
}

}  // namespace
}  // namespace tarnwick::db
