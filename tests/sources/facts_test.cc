/*
 * Checks the store that remembers what was read from a source's files, capture dates and face
 * counts, in memory during a run and in an SQLite database between runs. Many tests take the same
 * path: run a stage over a card, change the card or the database behind the store's back, and run
 * again to see whether the answer comes from a saved fact or from the file. A store opened anew on
 * the same path plays a restarted program; one store used twice shows the memory of a single run.
 * Other tests pin down the rules beneath: when a fact is current, what its key is, which readings
 * may be kept, and when rows are written or dropped.
 */
#include "sources/facts.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "sources/fact_fixtures.h"
#include "sources/stages.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::exif_jpeg;
using testing::kFirstDate;
using testing::kFirstShot;
using testing::kSecondDate;
using testing::kSecondShot;

// The capture expected from a photo made by exif_jpeg, so that one comparison covers time, origin
// and camera.
CaptureInfo exif(std::int64_t at, const char* camera) { return CaptureInfo{at, CaptureSource::Exif, camera}; }

// Keeps the database and the card side by side in one temporary folder, so a test can change
// either of them between two runs.
class Facts : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_ / "cache/source-facts.db"; }
  fs::path card() const { return dir_ / "card"; }

  // Each call asks for a store afresh on the same path, which is how tests play a restart. The
  // check matters because a store without its database still answers from memory, which would hide
  // that nothing is saved.
  std::shared_ptr<SourceFacts> open_store() {
    auto facts = open_source_facts_db(db_path());
    EXPECT_TRUE(facts->has_database());
    return facts;
  }

  // A card of one dated JPEG, as the walk would list it.
  std::vector<SourceFile> one_photo(const char* rel = "DCIM/IMG_0001.JPG") {
    // The EXIF date and the default modification time differ, so a wrong result shows which of the
    // two was taken.
    testing::put_dated_file(card() / rel, exif_jpeg(kFirstDate, "Canon EOS R5"));
    return {testing::source_file(card(), rel)};
  }

  // Runs the dates stage without a cancel check. A failure is reported here and gives an empty
  // map, on which a caller's at() then throws.
  static CaptureMap dates(SourceFacts& facts, const fs::path& root, const std::vector<SourceFile>& files) {
    auto captures = read_capture_dates(root, files, facts, nullptr, nullptr);
    EXPECT_TRUE(captures) << captures.error().text();
    return captures ? *captures : CaptureMap{};
  }

  // Opens a connection apart from the store's own, so tests see only what has been committed to
  // the database.
  db::Connection inspect() {
    auto conn = db::Connection::open(db_path());
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }

  // Gives -1 when the query fails, which no expected count equals. SQLite can't bind a table name
  // as a parameter, so it is joined into the text.
  std::int64_t rows(const char* table) {
    auto n = inspect().scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  testing::TempDir dir_;
};

TEST_F(Facts, OpensItsFolderAndTablesInWal) {
  auto facts = open_store();
  auto conn = inspect();
  // WAL mode is recorded in the database file, so a new connection sees what the store has set.
  EXPECT_EQ(conn.scalar<std::string>("PRAGMA journal_mode"), "wal");
  // SQLite keeps the text of a CREATE TABLE nearly as it was typed, so even a changed line break
  // in a column list shows up here.
  auto schema = conn.column<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(schema);
  EXPECT_EQ(*schema, (std::vector<std::string>{
                         "CREATE TABLE captures (\n  root TEXT NOT NULL,\n  rel TEXT NOT NULL,\n  size INTEGER NOT NULL,\n"
                         "  modified INTEGER,\n  at INTEGER NOT NULL,\n  source TEXT NOT NULL,\n  camera TEXT,\n"
                         "  PRIMARY KEY (root, rel)\n)",
                         "CREATE TABLE faces (\n  root TEXT NOT NULL,\n  rel TEXT NOT NULL,\n  size INTEGER NOT NULL,\n"
                         "  modified INTEGER,\n  faces INTEGER,\n  PRIMARY KEY (root, rel)\n)"}));
  // Opening again keeps what is there.
  EXPECT_TRUE(open_source_facts_db(db_path())->has_database());
}

TEST_F(Facts, WithoutItsDatabaseTheStoreRemembersForTheRun) {
  // A path that leads through a plain file can't be created, whatever rights the tests run with.
  testing::write_bytes(dir_ / "blocker", testing::text_bytes("a file where the folder should be"));
  ::testing::internal::CaptureStderr();
  auto facts = open_source_facts_db(dir_ / "blocker/source-facts.db");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(facts->has_database());
  // Only the fixed ends of the line are checked; the reason between the brackets is left open.
  EXPECT_TRUE(log.starts_with("source facts: not saved between runs (") && log.ends_with(")\n")) << log;

  const auto files = one_photo();
  EXPECT_EQ(dates(*facts, card(), files).at(files[0].rel), exif(kFirstShot, "Canon EOS R5"));
  // Both dates and both camera names have equal lengths, so the size stays the same as the rewrite
  // demands. The old answer after this can only come from memory.
  testing::rewrite_unnoticed(card() / files[0].rel, exif_jpeg(kSecondDate, "Canon EOS R6"));
  EXPECT_EQ(dates(*facts, card(), files).at(files[0].rel), exif(kFirstShot, "Canon EOS R5"));
}

TEST_F(Facts, ARestartTakesFactsFromTheDatabaseUntilTheFileChanges) {
  const auto files = one_photo();
  const fs::path photo = card() / files[0].rel;
  // The test lets go of this store at the end of the statement, so later answers have to come
  // through the database.
  EXPECT_EQ(dates(*open_store(), card(), files).at(files[0].rel), exif(kFirstShot, "Canon EOS R5"));
  {
    // The block closes this connection before the photo is rewritten and the store opened again.
    auto conn = inspect();
    std::vector<std::string> saved;
    auto read = conn.each_row(
        "SELECT root, rel, size, modified, at, source, camera FROM captures",
        [&](const db::Statement& row) -> Result<void> {
          // Read in column order: the reader walks the columns one by one.
          db::RowReader r(row);
          std::string text = r.next<std::string>();
          text += "|" + r.next<std::string>();
          // These are size, modified and at; the second counts nanoseconds, the third seconds.
          for (int i = 0; i < 3; ++i) text += fmt::format("|{}", r.next<std::int64_t>());
          text += "|" + r.next<std::string>();
          text += "|" + r.next<std::string>();
          saved.push_back(std::move(text));
          return r.status();
        });
    ASSERT_TRUE(read) << read.error().text();
    // The file's 1717000000 seconds and 250 nanoseconds are joined in one number,
    // 1717000000000000250. The root is saved as the text that was passed in.
    EXPECT_EQ(saved, (std::vector<std::string>{fmt::format("{}|DCIM/IMG_0001.JPG|{}|1717000000000000250|{}|exif|Canon EOS R5",
                                                           card().string(), files[0].size, kFirstShot)}));
  }

  // A new run: the content changed behind the store's back, but size and time did not, so the
  // saved fact stands and the file is not read.
  testing::rewrite_unnoticed(photo, exif_jpeg(kSecondDate, "Canon EOS R6"));
  auto second_run = open_store();
  EXPECT_EQ(dates(*second_run, card(), files).at(files[0].rel), exif(kFirstShot, "Canon EOS R5"));

  // Touched: the fact is stale, the file is read again and its row replaced.
  testing::set_times(photo, 1718000000, 7);
  // A fresh listing is needed: the old one still carries the old time and would match the saved
  // fact.
  const std::vector<SourceFile> touched{testing::source_file(card(), files[0].rel)};
  EXPECT_EQ(dates(*second_run, card(), touched).at(files[0].rel), exif(kSecondShot, "Canon EOS R6"));
  EXPECT_EQ(inspect().scalar<std::int64_t>("SELECT at FROM captures"), kSecondShot);
  // 1718000000 seconds and 7 nanoseconds; the last digits must survive, as currency is judged to
  // the nanosecond.
  EXPECT_EQ(inspect().scalar<std::int64_t>("SELECT modified FROM captures"), 1718000000000000007);
  // Root and rel are the primary key, so the new fact takes the place of the old row.
  EXPECT_EQ(rows("captures"), 1);
}

TEST_F(Facts, RootFormsShareTheCacheButNotTheSavedRows) {
  const auto files = one_photo();
  // Both spellings name one folder. In memory fact_key turns them into the same key, but the root
  // column holds the text as given, and saved rows are looked up by that text.
  const fs::path slashed = card().string() + "/";
  dates(*open_store(), slashed, files);
  EXPECT_EQ(inspect().scalar<std::string>("SELECT root FROM captures"), slashed.string());

  testing::rewrite_unnoticed(card() / files[0].rel, exif_jpeg(kSecondDate, "Canon EOS R6"));
  auto run = open_store();
  // The plain form has no saved rows, so its file is read...
  EXPECT_EQ(dates(*run, card(), files).at(files[0].rel), exif(kSecondShot, "Canon EOS R6"));
  // ...and the slashed form is the same root for this run: its saved rows are not read.
  EXPECT_EQ(dates(*run, slashed, files).at(files[0].rel), exif(kSecondShot, "Canon EOS R6"));
  // One row under the slashed root from the first run and one under the plain root from this run.
  // The last reading found its fact in memory and added no row.
  EXPECT_EQ(rows("captures"), 2);
}

TEST(FactRules, CurrentKeysAndModifiedColumn) {
  const FileTime t(std::chrono::nanoseconds(1717000000000000250));
  const SourceFile timed{"a.jpg", 10, t};
  const SourceFile untimed{"a.jpg", 10, std::nullopt};
  // Size and time must both equal the file's. A missing time matches only a missing time: a fact
  // without one proves nothing about a file that has one, nor the other way round.
  EXPECT_TRUE(fact_is_current(10, t, timed));
  EXPECT_FALSE(fact_is_current(11, t, timed));
  EXPECT_FALSE(fact_is_current(10, t + std::chrono::nanoseconds(1), timed));
  EXPECT_TRUE(fact_is_current(10, std::nullopt, untimed));
  EXPECT_FALSE(fact_is_current(10, std::nullopt, timed));
  EXPECT_FALSE(fact_is_current(10, t, untimed));

  // A time before 1970 gives no number, even one nanosecond before, while exactly 0 is still a
  // time.
  EXPECT_EQ(modified_nanos(t), 1717000000000000250);
  EXPECT_EQ(modified_nanos(FileTime{}), 0);
  EXPECT_EQ(modified_nanos(FileTime(std::chrono::nanoseconds(-1))), std::nullopt);
  EXPECT_EQ(modified_nanos(std::nullopt), std::nullopt);

  struct Case {
    const char* root;
    const char* rel;
    const char* key;
  };
  // Keys are cleaned as text: doubled slashes and "." parts go, letter case stays, and a backslash
  // is an ordinary character of a name. An empty rel adds no slash at the end, and the root "/"
  // doesn't lead to two.
  for (const Case& c : std::vector<Case>{{"/media/card", "DCIM/A.JPG", "/media/card/DCIM/A.JPG"},
                                         {"/media/card/", "DCIM/A.JPG", "/media/card/DCIM/A.JPG"},
                                         {"/media//card/./", "DCIM/./A.JPG", "/media/card/DCIM/A.JPG"},
                                         {"/media/Card", "DCIM/A.JPG", "/media/Card/DCIM/A.JPG"},
                                         {"/media/card\\", "A.JPG", "/media/card\\/A.JPG"},
                                         {"relative/card", "", "relative/card"},
                                         {"/", "A.JPG", "/A.JPG"}}) {
    EXPECT_EQ(fact_key(c.root, c.rel), c.key) << c.root << " + " << c.rel;
  }
}

TEST_F(Facts, SavedRowsAreReadByTheirRulesOnLoad) {
  const std::vector<SourceFile> files = one_photo("A.JPG");
  testing::put_dated_file(card() / "B.JPG", exif_jpeg(kFirstDate, "Canon EOS R5"));
  testing::put_dated_file(card() / "C.JPG", exif_jpeg(kFirstDate, "Canon EOS R5"));
  // The three photos are made from the same date and camera, so one size is right for all the
  // rows.
  const std::uint64_t size = files[0].size;
  // Opened only to create the tables, which the rows below need.
  open_store();
  {
    auto conn = inspect();
    const auto root = card().string();
    const auto s = static_cast<std::int64_t>(size);
    // No time on either side; a negative saved time reads as none; an unknown origin is dropped.
    ASSERT_TRUE(conn.run("INSERT INTO captures VALUES (?1, 'A.JPG', ?2, NULL, 42, 'video', NULL)", root, s));
    ASSERT_TRUE(conn.run("INSERT INTO captures VALUES (?1, 'B.JPG', ?2, -5, 43, 'modified', NULL)", root, s));
    ASSERT_TRUE(conn.run("INSERT INTO captures VALUES (?1, 'C.JPG', ?2, NULL, 44, 'gps', NULL)", root, s));
  }
  // Without times in the listing, a row can match only if its own time reads as none. Were -5 kept
  // as a time, B.JPG would be read from its file and give kFirstShot, not 43.
  const std::vector<SourceFile> untimed{{"A.JPG", size, std::nullopt}, {"B.JPG", size, std::nullopt},
                                        {"C.JPG", size, std::nullopt}};
  const CaptureMap got = dates(*open_store(), card(), untimed);
  EXPECT_EQ(got.at("A.JPG"), (CaptureInfo{42, CaptureSource::Video, std::nullopt}));
  EXPECT_EQ(got.at("B.JPG"), (CaptureInfo{43, CaptureSource::Modified, std::nullopt}));
  EXPECT_EQ(got.at("C.JPG"), exif(kFirstShot, "Canon EOS R5"));  // read from the file
}

TEST(CaptureReading, OnlyAnAnswerFromAReadableFileIsDefinitive) {
  const testing::TempDir dir;
  testing::put_dated_file(dir / "dated.jpg", exif_jpeg(kFirstDate, "Canon EOS R5"));
  testing::put_dated_file(dir / "plain.jpg", testing::tiny_jpeg(), 1717000000);
  testing::put_dated_file(dir / "notes.txt", testing::text_bytes("no metadata"), 1717000000);
  // A plain open of a pipe without a writer waits for one, so this case also checks that the
  // reading returns at all.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  struct Case {
    const char* name;
    // True when the file could be read, even if it holds no capture date: plain.jpg and notes.txt
    // have none, and that is an answer worth keeping.
    bool definitive;
  };
  for (const Case& c : std::vector<Case>{{"dated.jpg", true},
                                         {"plain.jpg", true},
                                         {"notes.txt", true},
                                         {"gone.jpg", false},
                                         {"gone.txt", false},
                                         {"gone.mp4", false},
                                         {"pipe.jpg", false}}) {
    const auto reading = read_capture_info_checked(dir / c.name, file_kind_for_path(c.name));
    EXPECT_EQ(reading.definitive, c.definitive) << c.name;
    // Both functions must give the same info even where the file is gone; the flag is what tells a
    // real answer from a fallback.
    EXPECT_EQ(reading.info, read_capture_info(dir / c.name, file_kind_for_path(c.name))) << c.name;
  }
}

TEST_F(Facts, ACaptureFromAFileThatCouldNotBeReadIsNeitherKeptNorSaved) {
  auto facts = open_store();
  const std::vector<SourceFile> listed{{"DCIM/IMG_0001.JPG", 0, std::nullopt}};  // gone since the walk
  const CaptureMap first = dates(*facts, card(), listed);
  // A file that can't be read doesn't stop the stage. It gets time 0 marked as modified, and the
  // empty table below shows that this was not saved as a fact.
  EXPECT_EQ(first.at("DCIM/IMG_0001.JPG"), (CaptureInfo{0, CaptureSource::Modified, std::nullopt}));
  EXPECT_EQ(rows("captures"), 0);

  // The card is back: the same listing is read again in this run, and saved.
  testing::put_dated_file(card() / "DCIM/IMG_0001.JPG", exif_jpeg(kFirstDate, "Canon EOS R5"));
  const std::vector<SourceFile> back{testing::source_file(card(), "DCIM/IMG_0001.JPG")};
  EXPECT_EQ(dates(*facts, card(), back).at("DCIM/IMG_0001.JPG"), exif(kFirstShot, "Canon EOS R5"));
  EXPECT_EQ(rows("captures"), 1);
}

TEST_F(Facts, OnlyKnownFaceCountsAreKeptAndSaved) {
  testing::put_dated_file(card() / "IMG_1.JPG", testing::tiny_jpeg());
  testing::put_dated_file(card() / "IMG_2.JPG", testing::tiny_jpeg());
  testing::put_dated_file(card() / "IMG_3.JPG", testing::tiny_jpeg());
  const std::vector<SourceFile> files{testing::source_file(card(), "IMG_1.JPG"), testing::source_file(card(), "IMG_2.JPG"),
                                      testing::source_file(card(), "IMG_3.JPG")};
  open_store();
  // A count left unknown by an earlier version is no fact either.
  ASSERT_TRUE(inspect().run("INSERT INTO faces VALUES (?1, 'IMG_3.JPG', ?2, ?3, NULL)", card().string(),
                            static_cast<std::int64_t>(files[2].size), *modified_nanos(files[2].modified)));

  // The counter may be called from several workers at once, so the list is guarded here and sorted
  // before it is compared.
  std::mutex mutex;
  std::vector<std::string> asked;
  // Notes each photo it is asked about, which is how the test tells a count made anew from one
  // that was remembered.
  const FaceCounter counter = [&](const fs::path& photo, FileKind) -> std::optional<std::uint32_t> {
    std::lock_guard lock(mutex);
    asked.push_back(photo.filename().string());
    if (photo.filename() == "IMG_2.JPG") return 3;
    return std::nullopt;  // can't tell: no model, a time-out
  };
  Filters with;
  with.people = PeopleFilter::With;
  // Runs the stage once and returns the names the counter was asked about, leaving the list empty
  // for the next run.
  auto count = [&](SourceFacts& facts) {
    auto got = count_source_faces(card(), files, with, facts, counter, nullptr, nullptr);
    EXPECT_TRUE(got) << got.error().text();
    std::lock_guard lock(mutex);
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> out = std::move(asked);
    // A vector that was moved from may hold anything, so it is cleared before it is used again.
    asked.clear();
    if (got) {
      // The key is the lower-case stem after a slash. The count must be 3 in each run, although
      // the counter gives it only in the first.
      EXPECT_EQ(got->faces.at("/img_2"), 3u);
    }
    return out;
  };
  auto facts = open_store();
  EXPECT_EQ(count(*facts), (std::vector<std::string>{"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG"}));
  // The known count is reused, while the unknown ones are asked for again within the same run,
  // since a later try may succeed.
  EXPECT_EQ(count(*facts), (std::vector<std::string>{"IMG_1.JPG", "IMG_3.JPG"}));
  // The condition leaves out the row put in by hand, whose count is NULL.
  EXPECT_EQ(inspect().scalar<std::int64_t>("SELECT COUNT(*) FROM faces WHERE faces IS NOT NULL"), 1);
  EXPECT_EQ(count(*open_store()), (std::vector<std::string>{"IMG_1.JPG", "IMG_3.JPG"}));
}

TEST_F(Facts, FiveHundredNewFactsAreWrittenBeforeTheWorkerGoesOn) {
  std::vector<SourceFile> files;
  // More files than the 505 that will be let through, so the worker is stopped by the check and
  // not by the end of the list.
  for (int i = 0; i < 520; ++i) {
    const std::string rel = fmt::format("notes/{:04}.txt", i);
    testing::put_dated_file(card() / rel, testing::text_bytes("n"));
    files.push_back(testing::source_file(card(), rel));
  }
  auto facts = open_store();
  int claims = 0;
  // Asked once before each file: calls 1 to 505 return false and let a file through, and call 506
  // stops the worker.
  FactsWork work(card(), *facts, files, files.size(), nullptr, [&] { return ++claims > 505; });
  // One slot for each file has to exist before the worker runs, as this test calls it without the
  // stage around it.
  work.dates.resize(files.size());
  read_dates_worker(work);  // on this thread: 505 files, then superseded
  // The 500th new fact sets off a write inside the worker; the other five stay in memory until
  // save_source_facts is called.
  EXPECT_EQ(rows("captures"), 500);
  save_source_facts(*facts);
  EXPECT_EQ(rows("captures"), 505);
}

TEST_F(Facts, ACancelledStageStillSavesWhatItLearned) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = fmt::format("{:02}.txt", i);
    testing::put_dated_file(card() / rel, testing::text_bytes("n"));
    files.push_back(testing::source_file(card(), rel));
  }
  auto facts = open_store();
  // Atomic because several workers may ask at once. Whichever they are, the first 20 checks return
  // false and let one file each through.
  std::atomic<int> checks{0};
  auto got = read_capture_dates(card(), files, *facts, nullptr, [&] { return ++checks > 20; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::msg("cancelled"));
  // Twenty facts are far below the batch of 500, so these rows come from a save at the end of the
  // stage, made although it returns an error.
  EXPECT_EQ(rows("captures"), 20);
}

TEST_F(Facts, EachTableKeepsItsMostRecentRows) {
  open_store();
  // Puts in 299999 rows, f1 first. With the two photographed or written files below that makes
  // 300001, one over the limit, so a single row has to go.
  ASSERT_TRUE(inspect().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 299999) "
      "INSERT INTO captures SELECT '/old', 'f' || i, 1, NULL, 0, 'modified', NULL FROM n"));
  const auto files = one_photo("A.JPG");
  testing::put_dated_file(card() / "B.JPG", testing::text_bytes("b"));
  // The new facts belong to another root than the filler rows, so the limit must count the whole
  // table and not each root.
  dates(*open_store(), card(), {files[0], testing::source_file(card(), "B.JPG")});
  EXPECT_EQ(rows("captures"), kSourceFactRowLimit);
  auto conn = inspect();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM captures WHERE rel = 'f1'"), 0);
  // f2 is the next oldest row; finding it shows that no more was removed than needed.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM captures WHERE rel IN ('f2', 'A.JPG', 'B.JPG')"), 3);
}

TEST_F(Facts, DatabaseFailuresAreLoggedAndTheStageGoesOn) {
  fs::create_directories(db_path().parent_path());
  {
    auto conn = db::Connection::open(db_path());
    ASSERT_TRUE(conn);
    // Tables of the right names whose rows cannot be read, and a save that is refused.
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE captures (root TEXT, rel TEXT, size INTEGER, modified INTEGER, at TEXT, source TEXT, camera TEXT,"
        " PRIMARY KEY (root, rel));"
        "CREATE TABLE faces (root TEXT, rel TEXT, size TEXT, modified INTEGER, faces INTEGER, PRIMARY KEY (root, rel));"
        "CREATE TRIGGER refuse BEFORE INSERT ON captures BEGIN SELECT RAISE(ABORT, 'refused here'); END;"));
    // The bad rows need the card's own root, since saved rows are looked up by root and would
    // otherwise not be read.
    const std::string root = card().string();
    ASSERT_TRUE(conn->run("INSERT INTO faces VALUES (?1, 'x', 'big', NULL, 1)", root));
    // The trigger would refuse the test's own row as well, so it is dropped for one insert and
    // then made again.
    ASSERT_TRUE(conn->exec("DROP TRIGGER refuse"));
    ASSERT_TRUE(conn->run("INSERT INTO captures VALUES (?1, 'x', 1, NULL, 'noon', 'exif', NULL)", root));
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON captures BEGIN SELECT RAISE(ABORT, 'refused here'); END;"));
  }
  const auto files = one_photo();
  // Saved rows are loaded when a stage first asks about a root, not on opening, so capturing the
  // log can begin after this line.
  auto facts = open_store();
  ::testing::internal::CaptureStderr();
  const CaptureMap got = dates(*facts, card(), files);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // With both loads and the save failing, the right answer still comes from the photo itself.
  EXPECT_EQ(got.at(files[0].rel), exif(kFirstShot, "Canon EOS R5"));
  EXPECT_NE(log.find("source facts: couldn't read saved dates ("), std::string::npos) << log;
  EXPECT_NE(log.find("source facts: couldn't read saved face counts ("), std::string::npos) << log;
  // The text given to RAISE must reach the log word for word.
  EXPECT_NE(log.find("source facts: couldn't save (refused here)\n"), std::string::npos) << log;
  // The facts stay in memory for the run: the changed content is not read.
  testing::rewrite_unnoticed(card() / files[0].rel, exif_jpeg(kSecondDate, "Canon EOS R6"));
  EXPECT_EQ(dates(*facts, card(), files).at(files[0].rel), exif(kFirstShot, "Canon EOS R5"));
}

}  // namespace
}  // namespace tarnwick
