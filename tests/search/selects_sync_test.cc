/*
 * Checks that the selects rows of the search index follow what a cull placed in the Selects
 * folder. Jobs and files sit in the store, photos on a made-up drive in the test's folder, and
 * rows in the search database; a test changes the store or the drive, runs a sync, then reads back
 * rows and thumbnails. A sync answers true when it made new work for an index pass: a row added,
 * or a file rewritten. The later tests go through the sort hook and the start-up task, which turn
 * that work into a started pass when the model is ready.
 */
#include "search/selects_sync.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "db/files.h"
#include "db/jobs.h"
#include "handoff/culled_job.h"
#include "handoff/sort.h"
#include "search/embedder.h"
#include "search/index_store.h"
#include "search/search_model_fixture.h"
#include "testing/files.h"
#include "testing/store_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::put_file;

using testing::set_mtime;

// Two databases are in play: sql() changes jobs and files in the store, search_sql() changes
// selects and folders in the search index. Emptying one does not empty the other, so a test that
// starts over in a loop clears both, and the drive as well.
class SelectsSync : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto opened = open_search_db({}, dir_ / "data", dir_ / "cache");
    ASSERT_TRUE(opened) << opened.error().text();
    search_ = *opened;
  }

  fs::path drive() const { return dir_ / "drive"; }
  fs::path selects_dir() const { return drive() / "Wedding" / "Selects"; }
  // The name is built from the id of the selects row, not from the file id, so a test has to fetch
  // row_id() before the sync that deletes the row.
  fs::path thumb(std::int64_t id) const { return search_->thumbs_dir / ("select-" + std::to_string(id) + ".jpg"); }

  // A culled job (folder "Wedding") whose photos, file ids 0, 1, ..., are all placed in
  // "selects" and are present in the Selects folder of `root` (the test's drive when empty), each
  // with bytes of its own.
  void add_job(const std::vector<std::string>& names, const std::string& id = "j1", fs::path root = {}) {
    if (root.empty()) root = drive();
    std::vector<testing::CulledFile> files;
    for (const auto& n : names) files.push_back({n, FileKind::Jpeg, "keeper"});
    testing::add_culled_job(*store_, id, root, files);
    sql("UPDATE files SET cull_place = 'selects' WHERE job_id = '" + id + "'");
    // The content is "select " and the name, so IMG_0001.jpg is 7 + 12 = 19 bytes long. Tests that
    // compare or change the size count on this.
    for (const auto& n : names) put_file(root / "Wedding" / "Selects" / n, "select " + n);
  }

  Result<bool> sync(const std::string& id = "j1") {
    // The job is loaded anew at each call, so that a change made through sql(), such as a new job
    // name or cull switched off, reaches the sync.
    auto job = db::load_job(*store_, id);
    EXPECT_TRUE(job);
    auto destinations = db::destination_paths(*store_, id);
    EXPECT_TRUE(destinations);
    return sync_selects_index(*search_, *store_, *job, *destinations);
  }

  // A sync limited to the files a sort moved.
  Result<bool> sync_of(const std::vector<std::int64_t>& only) {
    auto job = db::load_job(*store_, "j1");
    EXPECT_TRUE(job);
    auto destinations = db::destination_paths(*store_, "j1");
    EXPECT_TRUE(destinations);
    // An empty span is a list of no files and follows nothing; leaving the argument out syncs the
    // whole job.
    return sync_selects_index(*search_, *store_, *job, *destinations, std::span<const std::int64_t>(only));
  }

  // The photo leaves Selects for Others, in the store and on the drive.
  void move_to_others(std::int64_t id, const std::string& name) {
    sql("UPDATE files SET cull_place = 'others' WHERE job_id = 'j1' AND id = " + std::to_string(id));
    // The rename below needs the Others folder to exist already.
    fs::create_directories(drive() / "Wedding" / "Others");
    fs::rename(selects_dir() / name, drive() / "Wedding" / "Others" / name);
  }

  // Takes the destinations from the test instead of the store, so that their order and kind can be
  // varied without changing the job.
  Result<bool> sync_with(const std::vector<std::string>& destinations) {
    auto job = db::load_job(*store_, "j1");
    EXPECT_TRUE(job);
    return sync_selects_index(*search_, *store_, *job, destinations);
  }

  void search_sql(const std::string& text) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << text;
  }

  // Every selects row of the search index: columns joined by '|', NULL as "-".
  std::vector<std::string> search_rows(const std::string& query) {
    std::vector<std::string> out;
    auto r = search_->with_conn([&](db::Connection& c) {
      return c.each_row(query, [&](const db::Statement& row) -> Result<void> {
        std::string line;
        for (int i = 0; i < row.column_count(); ++i) {
          if (i > 0) line += '|';
          // NULL is tested first, then an integer is tried and then text, so columns of either
          // type print plainly. Tests read stored vectors through hex() to get them as text.
          if (row.is_null(i)) {
            line += '-';
          } else if (auto n = row.get<std::int64_t>(i)) {
            line += std::to_string(*n);
          } else {
            line += row.get<std::string>(i).value_or("?");
          }
        }
        out.push_back(std::move(line));
        return {};
      });
    });
    EXPECT_TRUE(r) << r.error().text();
    return out;
  }

  std::vector<std::string> file_ids(const std::string& job = "j1") {
    return search_rows("SELECT file_id FROM selects WHERE job_id = '" + job + "' ORDER BY file_id");
  }

  // Looks the row up by file id alone, which fits tests where one job has that id: ids start at 0
  // in each job, so a second job would give two rows and fail the check.
  std::int64_t row_id(std::int64_t file_id) {
    auto r = search_rows("SELECT id FROM selects WHERE file_id = " + std::to_string(file_id));
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? -1 : std::stoll(r[0]);
  }

  // Gives every row a vector, as an index pass would, and each a thumbnail.
  void index_all() {
    // The model name is made up, which is enough here: a sync keeps the vector of an unchanged
    // file whatever model is noted beside it.
    search_sql(
        "UPDATE selects SET embedding = x'0000803f', model = 'm', error = NULL, indexed_at = '2026-01-01T00:00:00Z'");
    fs::create_directories(search_->thumbs_dir);
    for (const auto& id : search_rows("SELECT id FROM selects")) put_file(search_->thumbs_dir / ("select-" + id + ".jpg"), "jpg");
  }

  // SQLite counts the rows changed on this connection since it was opened, and reading does not
  // add to the count. Equal numbers before and after a sync therefore mean that it wrote no row,
  // which comparing the rows alone could not show.
  std::int64_t total_changes() {
    auto r = search_->with_conn([](db::Connection& c) { return c.scalar<std::int64_t>("SELECT total_changes()"); });
    EXPECT_TRUE(r);
    return r.value_or(-1);
  }

  // Sets the state by hand, without model files. That is enough for tests that count started
  // passes and never embed anything.
  void set_ready() {
    std::lock_guard lock(search_->model_mutex);
    search_->model = SearchModelReady{};
  }

  std::shared_ptr<SearchState> search_;
};

TEST_F(SelectsSync, InsertsOneRowPerSelectPresentOnTheDriveAndARerunWritesNothing) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"});
  fs::remove(selects_dir() / "IMG_0002.jpg");
  // One nanosecond short of the next second: the row must hold 1700000000, so the fraction is cut
  // off and not rounded.
  set_mtime(selects_dir() / "IMG_0001.jpg", 1700000000, 999999999);

  auto first = sync();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  const std::string one = (selects_dir() / "IMG_0001.jpg").string();
  const std::string three = (selects_dir() / "IMG_0003.jpg").string();
  EXPECT_EQ(search_rows("SELECT job_id, file_id, job_name, path, size, modified, moment, why, embedding FROM selects "
                        "ORDER BY file_id")
                .at(0),
            "j1|0|Wedding|" + one + "|19|1700000000|-|-|-");
  // File 1 is still a select in the store but missing from the drive, so it gets no row, and file
  // 2 keeps its own id.
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(search_rows("SELECT path FROM selects WHERE file_id = 2"), std::vector<std::string>{three});

  const auto before = total_changes();
  auto again = sync();
  ASSERT_TRUE(again);
  // Both rows still wait for their vectors, yet the answer is false: it tells of work this sync
  // made, not of work left over from before.
  EXPECT_FALSE(*again);
  EXPECT_EQ(total_changes(), before);
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"0", "2"}));
}

TEST_F(SelectsSync, AVerdictThatArrivesLaterUpdatesTheLabelsAndKeepsTheVector) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg"});
  ASSERT_TRUE(sync());
  index_all();
  sql("UPDATE files SET judge_moment = 'first dance', judge_model = 'gemma', judge_why = 'Both laughing' "
      "WHERE job_id = 'j1' AND id = 0");
  // A moment without the model that made it is no verdict.
  sql("UPDATE files SET judge_moment = 'rings' WHERE job_id = 'j1' AND id = 1");

  auto synced = sync();
  ASSERT_TRUE(synced);
  // New labels alone are no work for an index pass, since the vector is kept.
  EXPECT_FALSE(*synced);
  EXPECT_EQ(search_rows("SELECT file_id, moment, why, hex(embedding), model, indexed_at FROM selects ORDER BY file_id"),
            (std::vector<std::string>{"0|first dance|Both laughing|0000803F|m|2026-01-01T00:00:00Z",
                                      "1|-|-|0000803F|m|2026-01-01T00:00:00Z"}));

  // A verdict without a reason stores no reason.
  sql("UPDATE files SET judge_why = NULL WHERE job_id = 'j1' AND id = 0");
  ASSERT_TRUE(sync());
  EXPECT_EQ(search_rows("SELECT moment, why FROM selects WHERE file_id = 0"), std::vector<std::string>{"first dance|-"});
}

TEST_F(SelectsSync, ARewrittenFileLosesItsVectorUnlessOnlyItsSubSecondTimeMoved) {
  struct Case {
    const char* what;
    std::string bytes;
    std::int64_t seconds;
    long nanos;
    bool cleared;
  };
  const Case cases[] = {
      {"other size", "select IMG_0001.jpg, retouched", 1700000000, 0, true},
      {"other second", "select IMG_0001.jpg", 1700000001, 0, true},
      {"same second", "select IMG_0001.jpg", 1700000000, 900000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty index, store and drive, so that the first sync inserts a
    // fresh row.
    search_sql("DELETE FROM selects");
    sql("DELETE FROM jobs");
    fs::remove_all(drive());
    add_job({"IMG_0001.jpg"});
    set_mtime(selects_dir() / "IMG_0001.jpg", 1700000000, 100);
    ASSERT_TRUE(sync());
    // The error is filled in too, to show that a rewrite clears the whole outcome of the last pass
    // and a kept row keeps all of it.
    search_sql("UPDATE selects SET embedding = x'0000803f', model = 'm', error = 'old', indexed_at = 't'");

    put_file(selects_dir() / "IMG_0001.jpg", c.bytes);
    set_mtime(selects_dir() / "IMG_0001.jpg", c.seconds, c.nanos);
    auto synced = sync();
    ASSERT_TRUE(synced);
    EXPECT_EQ(*synced, c.cleared);
    // For "other second" the expected row is 19|1700000001 with four empty columns: the size is
    // the same, but the time alone drops the vector. For "same second" the nanoseconds go from 100
    // to 900000000, the stored second stays 1700000000, and nothing is cleared.
    const std::string expected = c.cleared ? fmt::format("{}|{}|-|-|-|-", c.bytes.size(), c.seconds)
                                           : fmt::format("{}|{}|0000803F|old|m|t", c.bytes.size(), 1700000000);
    // hex() of NULL is an empty string, and nullif turns that back into NULL so that a missing
    // vector prints as "-".
    EXPECT_EQ(search_rows("SELECT size, modified, nullif(hex(embedding), ''), error, model, indexed_at FROM selects"),
              std::vector<std::string>{expected});
  }
}

TEST_F(SelectsSync, ALastWriteBefore1970IsStoredAsZero) {
  add_job({"IMG_0001.jpg"});
  // About a year before 1970, so the seconds are negative; the row must hold 0 instead.
  set_mtime(selects_dir() / "IMG_0001.jpg", -86400 * 365);
  ASSERT_TRUE(sync());
  EXPECT_EQ(search_rows("SELECT modified FROM selects"), std::vector<std::string>{"0"});
}

TEST_F(SelectsSync, APhotoMovedToOthersLosesItsRowAndItsThumbnail) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg"});
  ASSERT_TRUE(sync());
  index_all();
  const auto gone = row_id(1);
  const auto kept = row_id(0);
  // The copy in the Selects folder stays where it is, so the place in the store alone takes the
  // row away.
  sql("UPDATE files SET cull_place = 'others' WHERE job_id = 'j1' AND id = 1");
  put_file(drive() / "Wedding" / "Others" / "IMG_0002.jpg", "select IMG_0002.jpg");

  auto synced = sync();
  ASSERT_TRUE(synced);
  EXPECT_FALSE(*synced);
  EXPECT_EQ(file_ids(), std::vector<std::string>{"0"});
  EXPECT_FALSE(fs::exists(thumb(gone)));
  EXPECT_TRUE(fs::exists(thumb(kept)));
}

// A sort that moved a few photos has their rows alone followed, each as a whole sync would; the
// rest of the job is neither read nor changed, however far it is from its drive.
TEST_F(SelectsSync, ASyncOfSomeFilesChangesTheirRowsAlone) {
  // Files 1 and 2 both leave Selects, but the first limited sync names only file 1. Row 2 must
  // therefore outlive it, with its thumbnail, until the whole sync at the end removes it.
  add_job({"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg", "IMG_0004.jpg"});
  ASSERT_TRUE(sync());
  index_all();
  const auto moved = row_id(1);
  const auto left = row_id(2);
  move_to_others(1, "IMG_0002.jpg");
  move_to_others(2, "IMG_0003.jpg");

  // No file of the job has the id 99; such an id is passed over without an error.
  auto synced = sync_of({1, 99});
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_FALSE(*synced);
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"0", "2", "3"}));
  EXPECT_FALSE(fs::exists(thumb(moved)));
  EXPECT_TRUE(fs::exists(thumb(left)));

  // Back in Selects, it has a row again, waiting for its vector.
  sql("UPDATE files SET cull_place = 'selects' WHERE job_id = 'j1' AND id = 1");
  fs::rename(drive() / "Wedding" / "Others" / "IMG_0002.jpg", selects_dir() / "IMG_0002.jpg");
  synced = sync_of({1});
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_TRUE(*synced);
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"0", "1", "2", "3"}));
  // The old vector went with the deleted row, so the returned photo has to be embedded again
  // although its bytes are the same.
  EXPECT_EQ(search_rows("SELECT file_id FROM selects WHERE embedding IS NULL"), std::vector<std::string>{"1"});

  synced = sync_of({});
  ASSERT_TRUE(synced);
  EXPECT_FALSE(*synced);
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"0", "1", "2", "3"})) << "no files, nothing to follow";
  ASSERT_TRUE(sync());
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"0", "1", "3"}));
}

TEST_F(SelectsSync, AJobWithoutCullOrWithoutALocalDestinationLosesEveryRowAndThumbnail) {
  struct Case {
    const char* what;
    bool cull;
    std::vector<std::string> destinations;
  };
  const Case cases[] = {
      {"cull off", false, {}},
      {"only cloud destinations", true, {"cloud:dropbox:/Wedding", "cloud:box:12"}},
      {"no destination", true, {}},
  };
  add_job({"IMG_0001.jpg", "IMG_0002.jpg"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back the rows that the previous case removed, so that each case has two rows and two
    // thumbnails to lose.
    ASSERT_TRUE(sync());
    index_all();
    const auto ids = search_rows("SELECT id FROM selects");
    ASSERT_EQ(ids.size(), 2u);
    if (!c.cull) sql("UPDATE jobs SET cull = 0");

    // With cull off, the stored destinations are used and still name the local drive, so the
    // switch alone must empty the index.
    auto synced = c.cull ? sync_with(c.destinations) : sync();
    ASSERT_TRUE(synced);
    EXPECT_FALSE(*synced);
    EXPECT_TRUE(file_ids().empty());
    for (const auto& id : ids) EXPECT_FALSE(fs::exists(thumb(std::stoll(id))));
    // Cull goes back on for the next case; otherwise its first sync would insert nothing.
    sql("UPDATE jobs SET cull = 1");
  }
}

TEST_F(SelectsSync, TheWorkingDriveIsTheFirstLocalDestination) {
  add_job({"IMG_0001.jpg"});
  const auto other = dir_ / "other";
  put_file(other / "Wedding" / "Selects" / "IMG_0001.jpg", "elsewhere");
  // The cloud entry is skipped and the drive after it is used. The last entry also holds a photo
  // of that name, so a wrong choice would show in the path.
  auto synced = sync_with({"cloud:dropbox:/x", drive().string(), other.string()});
  ASSERT_TRUE(synced);
  EXPECT_EQ(search_rows("SELECT path FROM selects"),
            std::vector<std::string>{(selects_dir() / "IMG_0001.jpg").string()});
}

TEST_F(SelectsSync, OnlyThePlaceSpelledExactlySelectsCounts) {
  // All five photos lie in the Selects folder, so the spelling of the place is the one thing that
  // can keep a row out.
  add_job({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"});
  sql("UPDATE files SET cull_place = 'Selects' WHERE id = 1");
  sql("UPDATE files SET cull_place = ' selects' WHERE id = 2");
  sql("UPDATE files SET cull_place = 'SELECTS' WHERE id = 3");
  sql("UPDATE files SET cull_place = NULL WHERE id = 4");
  ASSERT_TRUE(sync());
  EXPECT_EQ(file_ids(), std::vector<std::string>{"0"});
}

TEST_F(SelectsSync, AFileIsLookedForUnderItsDestinationNameWhenItHasOne) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg"});
  sql("UPDATE files SET dest_rel = 'Smith_0001.jpg' WHERE id = 0");
  // The renamed copy is missing from the drive; the old name being there does not count.
  sql("UPDATE files SET dest_rel = 'Smith_0002.jpg' WHERE id = 1");
  // The old IMG_0001.jpg lies beside it, so the path in the row shows which of the two names was
  // looked up.
  put_file(selects_dir() / "Smith_0001.jpg", "renamed");
  ASSERT_TRUE(sync());
  EXPECT_EQ(search_rows("SELECT file_id, path FROM selects"),
            std::vector<std::string>{"0|" + (selects_dir() / "Smith_0001.jpg").string()});
}

TEST_F(SelectsSync, JobNameIsTheGivenNameElseTheFolderNameAndIsRewrittenOnlyWithAnotherChange) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg"});
  // An empty job name counts as none, and the folder name "Wedding" takes its place.
  sql("UPDATE jobs SET job_name = ''");
  ASSERT_TRUE(sync());
  EXPECT_EQ(search_rows("SELECT DISTINCT job_name FROM selects"), std::vector<std::string>{"Wedding"});

  sql("UPDATE jobs SET job_name = 'Ann & Ben'");
  // A new job name alone must not cause a write, so the rows go on showing the old one.
  const auto before = total_changes();
  ASSERT_TRUE(sync());
  EXPECT_EQ(total_changes(), before);
  EXPECT_EQ(search_rows("SELECT DISTINCT job_name FROM selects"), std::vector<std::string>{"Wedding"});

  // The verdict changes row 1, which takes the new job name along; row 0 has no change of its own
  // and keeps "Wedding".
  sql("UPDATE files SET judge_moment = 'vows', judge_model = 'gemma' WHERE id = 1");
  ASSERT_TRUE(sync());
  EXPECT_EQ(search_rows("SELECT file_id, job_name FROM selects ORDER BY file_id"),
            (std::vector<std::string>{"0|Wedding", "1|Ann & Ben"}));
}

TEST_F(SelectsSync, AFolderOrABrokenLinkAtTheSelectsPathIsNotASelect) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"});
  // File 0 becomes a folder and file 1 a link to nothing, both under the expected names, so a
  // check that the name exists in the folder would not be enough. File 2 stays a regular file.
  fs::remove(selects_dir() / "IMG_0001.jpg");
  fs::create_directory(selects_dir() / "IMG_0001.jpg");
  fs::remove(selects_dir() / "IMG_0002.jpg");
  fs::create_symlink(dir_ / "nowhere.jpg", selects_dir() / "IMG_0002.jpg");
  ASSERT_TRUE(sync());
  EXPECT_EQ(file_ids(), std::vector<std::string>{"2"});
}

// The drive that holds the Selects may be a disk that is not plugged in at this start: its
// photos are still the job's selects, and their vectors would cost a whole pass to make again.
TEST_F(SelectsSync, AnUnpluggedWorkingDriveKeepsTheRowsAndAGoneFileStillLosesItsRow) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg"});
  ASSERT_TRUE(sync());
  index_all();
  const auto rows = search_rows("SELECT id, file_id, path, size, modified, hex(embedding) FROM selects ORDER BY id");

  const auto away = dir_ / "away";
  // Moves the drive aside with its photos, so that it can come back later with the same files and
  // times.
  fs::rename(drive(), away);
  for (const bool as_file : {false, true}) {
    SCOPED_TRACE(as_file ? "a file where the drive was" : "no folder at all");
    if (as_file) put_file(drive(), "not a drive");
    const auto before = total_changes();
    auto synced = sync();
    ASSERT_TRUE(synced) << synced.error().text();
    EXPECT_FALSE(*synced);
    EXPECT_EQ(total_changes(), before);
    EXPECT_EQ(search_rows("SELECT id, file_id, path, size, modified, hex(embedding) FROM selects ORDER BY id"), rows);
    EXPECT_TRUE(fs::exists(thumb(row_id(0))));
    EXPECT_TRUE(fs::exists(thumb(row_id(1))));
  }

  // The plain file from the second round has to go before the drive can be renamed back to its
  // place.
  fs::remove(drive());
  fs::rename(away, drive());
  const auto gone = row_id(1);
  // Now the drive is there and the photo is not, which is the case that does remove a row.
  fs::remove(selects_dir() / "IMG_0002.jpg");
  auto synced = sync();
  ASSERT_TRUE(synced);
  EXPECT_EQ(file_ids(), std::vector<std::string>{"0"});
  EXPECT_FALSE(fs::exists(thumb(gone)));
}

TEST_F(SelectsSync, AFailingStatementLeavesEveryRowAndThumbnailAndTheHookSaysSoOnce) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"});
  // Leaves the third photo out of the first sync, so that it can appear as a new select in the
  // failing one.
  fs::remove(selects_dir() / "IMG_0003.jpg");
  ASSERT_TRUE(sync());
  index_all();
  const std::string all = "SELECT id, file_id, path, size, modified, moment, hex(embedding) FROM selects ORDER BY id";
  const auto rows = search_rows(all);
  ASSERT_EQ(rows.size(), 2u);

  // Every kind of change at once: a new select, a relabelled one, and a deleted one (which the
  // trigger refuses, after the insert and the update went through).
  put_file(selects_dir() / "IMG_0003.jpg", "back");
  sql("UPDATE files SET judge_moment = 'toast', judge_model = 'gemma' WHERE id = 0");
  sql("UPDATE files SET cull_place = 'others' WHERE id = 1");
  search_sql("CREATE TRIGGER selects_frozen BEFORE DELETE ON selects BEGIN SELECT RAISE(ABORT, 'selects are frozen'); END");

  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "selects are frozen");
  // The insert and the update must be undone together with the refused delete, so a sync takes
  // effect as a whole or not at all.
  EXPECT_EQ(search_rows(all), rows);
  // The row was not deleted, so its thumbnail must stay too; removing it early would leave a row
  // without its picture.
  EXPECT_TRUE(fs::exists(thumb(row_id(1))));

  // The connection is usable afterwards: no transaction was left open.
  auto open = search_->with_conn([](db::Connection& c) -> Result<bool> { return c.in_transaction(); });
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);

  auto job = db::load_job(*store_, "j1");
  ASSERT_TRUE(job);
  int passes = 0;
  ::testing::internal::CaptureStderr();
  // The hook returns no error to the sort: it writes one line to stderr and starts no pass.
  reconcile_sorted_job(*search_, *store_, *job, [&] { ++passes; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "search: couldn't update j1 Selects: selects are frozen\n");
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(search_rows(all), rows);
}

TEST_F(SelectsSync, TheHookStartsAPassOnlyForNewWorkWithAReadyModel) {
  add_job({"IMG_0001.jpg"});
  auto job = db::load_job(*store_, "j1");
  ASSERT_TRUE(job);
  int passes = 0;
  const StartIndexPass count = [&] { ++passes; };

  // Not ready: the row is written, the pass waits for the model.
  reconcile_sorted_job(*search_, *store_, *job, count);
  EXPECT_EQ(file_ids(), std::vector<std::string>{"0"});
  EXPECT_EQ(passes, 0);

  set_ready();
  reconcile_sorted_job(*search_, *store_, *job, count);
  // The row from the first call has no vector yet, but the hook looks only at what its own sync
  // changed. The waiting row is left to the start-up task, which does count it.
  EXPECT_EQ(passes, 0);  // nothing new

  // The size goes from 19 to 17 bytes, so the photo counts as rewritten whatever its time says.
  put_file(selects_dir() / "IMG_0001.jpg", "rewritten, longer");
  reconcile_sorted_job(*search_, *store_, *job, count);
  EXPECT_EQ(passes, 1);
}

TEST_F(SelectsSync, TheInstalledHookReconcilesTheSortedJob) {
  add_job({"IMG_0001.jpg", "IMG_0002.jpg"});
  set_ready();
  std::atomic<int> passes = 0;
  install_selects_hook(search_, [&] { ++passes; });
  auto job = db::load_job(*store_, "j1");
  ASSERT_TRUE(job);
  handoff::on_selects_changed(*store_, *job);
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(passes.load(), 1);

  // A sort of one changed photo has the hook follow that photo alone.
  move_to_others(0, "IMG_0001.jpg");
  move_to_others(1, "IMG_0002.jpg");
  // Both photos left Selects, but the list names file 1 alone, so the row of file 0 must still be
  // there afterwards.
  const std::vector<std::int64_t> moved{1};
  handoff::on_selects_changed(*store_, *job, moved);
  // The hook is held outside the fixture and refers to the local `passes`, so it is taken out
  // before the test ends; a later sort would otherwise call it with a dead reference.
  handoff::install_selects_changed_hook({});
  EXPECT_EQ(file_ids(), std::vector<std::string>{"0"});
}

TEST_F(SelectsSync, StartUpReconcilesEveryCulledJobAndGoesOnPastAFailingOne) {
  add_job({"IMG_0001.jpg"}, "j1");
  // Gives j1 its row before the trigger below exists, so that there is a row whose deletion can
  // fail.
  ASSERT_TRUE(sync("j1"));
  // A second job on a drive of its own: hidden and discarded, still culled.
  add_job({"IMG_0002.jpg"}, "j2", dir_ / "drive2");
  sql("UPDATE jobs SET status = 'discarded', hidden_at = '2026-01-01T00:00:00Z' WHERE id = 'j2'");
  // A job with cull off is not visited: its stale rows stay until a sort reconciles it.
  search_sql("INSERT INTO selects (job_id, file_id, job_name, path, size, modified) VALUES ('j3', 7, 'Old', '/x', 1, 1)");
  // j1 cannot be updated: its photo left the selects, and deleting its row is refused.
  sql("UPDATE files SET cull_place = 'others' WHERE job_id = 'j1'");
  search_sql("CREATE TRIGGER j1_frozen BEFORE DELETE ON selects WHEN OLD.job_id = 'j1' "
             "BEGIN SELECT RAISE(ABORT, 'frozen'); END");

  int passes = 0;
  ::testing::internal::CaptureStderr();
  // The failure of j1 is written to stderr and j2 still gets its row, so one bad job does not keep
  // the others out of the index.
  selects_sync_task(*search_, *store_, [&] { ++passes; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "search: couldn't rebuild j1 Selects: frozen\n");
  EXPECT_EQ(file_ids("j1"), std::vector<std::string>{"0"});
  EXPECT_EQ(file_ids("j2"), std::vector<std::string>{"0"});
  EXPECT_EQ(file_ids("j3"), std::vector<std::string>{"7"});
  EXPECT_EQ(passes, 0);  // the model is not ready
}

TEST_F(SelectsSync, StartUpStartsAPassWithAReadyModelAndAFolderOrAWaitingSelect) {
  struct Case {
    const char* what;
    bool ready;
    bool folder;
    bool select;
    bool indexed;
    int passes;
  };
  // Without a ready model nothing starts, however much is waiting. With one, either a searched
  // folder or a select without a vector is enough, and a folder counts even when no job exists.
  const Case cases[] = {
      {"model not ready", false, true, true, false, 0},
      {"nothing to do", true, false, false, false, 0},
      {"every select has its vector", true, false, true, true, 0},
      {"a searched folder, no culled job", true, true, false, false, 1},
      {"a select waiting", true, false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    search_sql("DELETE FROM selects; DELETE FROM folders;");
    sql("DELETE FROM jobs");
    fs::remove_all(drive());
    {
      std::lock_guard lock(search_->model_mutex);
      search_->model = c.ready ? SearchModelState(SearchModelReady{}) : SearchModelState(SearchModelNotInstalled{1});
    }
    if (c.folder) {
      ASSERT_TRUE(add_search_folder(*search_, "/srv/photos"));
    }
    if (c.select) add_job({"IMG_0001.jpg"});
    if (c.indexed) {
      // The row has to exist before it can be given a vector. It gets the real model id here,
      // since the task must find it finished and start nothing.
      ASSERT_TRUE(sync());
      search_sql(std::string("UPDATE selects SET embedding = x'0000803f', model = '") + std::string(kSearchModelId) + "'");
    }
    int passes = 0;
    selects_sync_task(*search_, *store_, [&] { ++passes; });
    EXPECT_EQ(passes, c.passes);
  }
}

TEST_F(SelectsSync, AStoppedStartUpTaskStartsNoPass) {
  add_job({"IMG_0001.jpg"});
  set_ready();
  std::stop_source stop;
  // The stop is requested before the task runs, so the culled job with its photo and the ready
  // model must lead to neither a row nor a pass.
  stop.request_stop();
  int passes = 0;
  selects_sync_task(*search_, *store_, [&] { ++passes; }, stop.get_token());
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(file_ids().empty());
}

// The model's readiness comes from its files: with the tiny model installed, the hook and the
// start-up task start a pass for new selects; without it, neither does.
TEST_F(SelectsSync, WithTheModelInstalledNewSelectsStartAPass) {
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "not installed");
    // Lets go of the old state before its model folder is removed and the same data folder is
    // opened again. The rows in search.db outlast this, so they are deleted below.
    search_.reset();
    fs::remove_all(dir_ / "data" / "models");
    search_ = testing::open_tiny_search(dir_ / "data", installed);
    search_sql("DELETE FROM selects");
    sql("DELETE FROM jobs");
    fs::remove_all(drive());
    add_job({"IMG_0001.jpg"});

    int passes = 0;
    auto job = db::load_job(*store_, "j1");
    ASSERT_TRUE(job);
    reconcile_sorted_job(*search_, *store_, *job, [&] { ++passes; });
    EXPECT_EQ(passes, installed ? 1 : 0);
    // The hook counted the new row as 1; the task then finds it still without a vector and starts
    // another pass, which makes 2. Without the model both leave the count at 0.
    selects_sync_task(*search_, *store_, [&] { ++passes; });  // the row still waits for its vector
    EXPECT_EQ(passes, installed ? 2 : 0);
  }
}

// A select embedded by the model keeps that vector, which queries find, through a verdict that
// comes later; a rewrite of the photo drops it, and leaving the selects takes the row and the
// thumbnail the embedding wrote.
TEST_F(SelectsSync, AModelVectorStaysThroughALateVerdictAndGoesWithARewrite) {
  search_.reset();
  search_ = testing::open_tiny_search(dir_ / "data", true);
  add_job({"IMG_0001.jpg"});
  const auto photo = selects_dir() / "IMG_0001.jpg";
  testing::write_colour_jpeg(photo, 230, 20, 25);
  // A fixed time, so that the later rewrite at 1700000100 differs by whole seconds even if the two
  // JPEGs have the same size.
  set_mtime(photo, 1700000000);
  ASSERT_TRUE(sync());
  const auto id = row_id(0);

  auto embedder = load_search_embedder(*search_);
  ASSERT_TRUE(embedder) << embedder.error().text();
  // The embedding writes its thumbnail into this folder, so it is made first.
  fs::create_directories(search_->thumbs_dir);
  auto vector = embed_photo(**embedder, photo, thumb(id));
  ASSERT_TRUE(vector) << vector.error().text();
  ASSERT_TRUE(fs::is_regular_file(thumb(id)));
  ASSERT_TRUE(store_select_embedding(*search_, id, *vector));
  const auto stored = search_rows("SELECT hex(embedding), model, indexed_at FROM selects");

  sql("UPDATE files SET judge_moment = 'cake', judge_model = 'gemma' WHERE id = 0");
  auto relabelled = sync();
  ASSERT_TRUE(relabelled);
  EXPECT_FALSE(*relabelled);
  EXPECT_EQ(search_rows("SELECT hex(embedding), model, indexed_at FROM selects"), stored);
  auto red = embed_query(**embedder, "red");
  ASSERT_TRUE(red);
  auto blob = search_->with_conn(
      [](db::Connection& c) { return c.scalar<std::vector<std::uint8_t>>("SELECT embedding FROM selects"); });
  ASSERT_TRUE(blob);
  auto kept = decode_embedding(*blob);
  ASSERT_TRUE(kept);
  float score = 0;
  // The dot product of the stored photo vector and the query vector. The photo is nearly pure red,
  // so the score for "red" must be clearly positive.
  for (std::size_t i = 0; i < kept->size(); ++i) score += (*kept)[i] * (*red)[i];
  EXPECT_GT(score, 0.5f);

  testing::write_colour_jpeg(photo, 20, 30, 220);
  set_mtime(photo, 1700000100);
  auto rewritten = sync();
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(*rewritten);
  EXPECT_EQ(search_rows("SELECT embedding, model, indexed_at FROM selects"), std::vector<std::string>{"-|-|-"});
  // The rewritten photo is the one select that waits for a vector again, and this count reads it
  // from the rows instead of from the sync's answer.
  EXPECT_EQ(count_pending_selects(*search_), 1);

  sql("UPDATE files SET cull_place = 'others' WHERE id = 0");
  ASSERT_TRUE(sync());
  EXPECT_TRUE(file_ids().empty());
  // The thumbnail stays through the rewrite under the same row id and goes when the row does.
  EXPECT_FALSE(fs::exists(thumb(id)));
}

}  // namespace
}  // namespace tarnwick
