/*
 * Tests the background indexing of photo folders against real files in a temporary directory and a
 * real search database. Data goes from the walk (scan_folder) through sync_folder_photos into
 * rows, and on to the worker's reports. Some tests call the first two directly with real or
 * made-up scans, while others start a worker and judge it by the states it emits and the rows it
 * leaves. GateHandle records those reports and can block the worker inside one of them, which
 * makes overlapping starts and cancels repeatable. Such tests follow a fixed order: set the hold,
 * start, wait until held, act, release, then wait for the workers.
 */
#include "search/worker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "search/index_store.h"
#include "search/worker_hosts.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

// Makes missing parent folders first, so a test can name a nested file in one call. The temporary
// stream is closed at the end of its statement, so the bytes are written out before the function
// returns and a scan right after it sees the full size.
void write_file(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

using testing::set_mtime;

// Keeps every "search-status" it is sent, with whether a worker owned the loop at that moment.
// It can hold the worker inside one emission (the n-th of a given index state) until the test
// lets it go, so a test can act while a pass or a worker's final report is under way.
class GateHandle : public platform::AppHandle {
 public:
  // Keeps a reference only, so the search state has to outlive the handle.
  explicit GateHandle(SearchState& search) : search_(search) {}

  // Runs on the worker's thread. The report is stored before the hold is checked, so a test that
  // has seen the hold can already read it. Only reports of the held state raise the counter, and
  // only the one that makes it equal hold_nth_ blocks: with ("idle", 2) the first idle passes and
  // the second stops. The wait gives up the mutex, so the accessors and release() still work
  // meanwhile.
  void emit(std::string_view, const Json& payload) override {
    std::unique_lock lock(mu_);
    states_.push_back(payload["index"]["state"].get<std::string>());
    payloads_.push_back(payload);
    running_.push_back(search_.index_running.load());
    if (hold_state_ && states_.back() == *hold_state_ && ++seen_ == hold_nth_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
  }

  // Has to be called before the worker starts, or the report to be held may already have gone by.
  void hold_at(std::string state, int nth = 1) {
    std::lock_guard lock(mu_);
    hold_state_ = std::move(state);
    hold_nth_ = nth;
  }
  // Returns false after ten seconds instead of hanging. Since held_ is never reset, it also
  // returns true when the hold began before this call.
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  // The flag stays set, so a handle can hold only once, and a hold reached after the release
  // passes straight through.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, because the worker may still be appending.
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<bool> running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Needs at least one report to have arrived, since back() on an empty vector is undefined.
  Json last() {
    std::lock_guard lock(mu_);
    return payloads_.back();
  }

 private:
  SearchState& search_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
  std::vector<Json> payloads_;
  std::vector<bool> running_;
  std::optional<std::string> hold_state_;
  int hold_nth_ = 0;
  int seen_ = 0;
  bool held_ = false;
  bool released_ = false;
};

class IndexWorker : public ::testing::Test {
 protected:
  // A failed assertion here leaves search_ null. GoogleTest then skips the test body but still
  // calls TearDown, which is why that checks the pointer.
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    auto opened = open_search_db({}, dir_ / "data", dir_ / "cache");
    ASSERT_TRUE(opened) << opened.error().text();
    search_ = *opened;
    // canonical() needs an existing path, so it is applied to the temporary directory before
    // "photos" is added. Expected paths in the tests are built from this resolved form.
    photos_ = fs::canonical(dir_.path()) / "photos";
    fs::create_directories(photos_);
  }
  void TearDown() override {
    if (search_) {
      // The workers are waited for first. A timeout is only an EXPECT failure, so end_workers is
      // still called after it.
      EXPECT_TRUE(wait_for_search_workers(*search_, 10s));
      hosts_.end_workers(*search_);
    }
  }

  // Looks the id up by the exact path text that was registered. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value; a failed lookup marks the test failed and
  // yields 0.
  std::int64_t add_folder(const fs::path& path) {
    EXPECT_TRUE(add_search_folder(*search_, path.string()));
    auto id = search_->with_conn([&](db::Connection& c) {
      return c.scalar<std::int64_t>("SELECT id FROM folders WHERE path = ?", path.string());
    });
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  // A failed ASSERT returns from this helper only; the calling test is marked failed but goes on.
  void exec(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text();
  }

  std::vector<std::string> column(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.column<std::string>(sql); });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::vector<std::string>{});
  }

  // Gives -1 on an error, which no COUNT(*) can return, so a failed query is not mistaken for an
  // empty table.
  std::int64_t count(std::string_view sql) {
    auto r = search_->with_conn([&](db::Connection& c) { return c.scalar<std::int64_t>(sql); });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(-1);
  }

  // Goes straight to the sync step without a worker, so a test can pass a scan that matches no
  // real files. On success the callers read the result as the ids of deleted rows.
  Result<std::vector<std::int64_t>> sync(std::int64_t folder_id, const FolderScan& scan) {
    return search_->with_conn([&](db::Connection& c) { return sync_folder_photos(c, folder_id, scan); });
  }

  // Runs one worker to its end.
  void run_worker(GateHandle& handle, bool retry = false, std::function<bool()> job_active = {}) {
    // The handle is passed by address and used from the worker's thread, so it must live until
    // that worker has ended. Callers therefore make it in hosts_ and not on their own stack.
    start_search_index(SearchIndexHost{&handle, std::move(job_active), nullptr, false}, search_, retry);
    ASSERT_TRUE(wait_for_search_workers(*search_, 10s));
  }

  // Members are destroyed in reverse order: hosts_ goes first, while the search state its handles
  // refer to still exists, and the directory that holds the database goes last.
  TempDir dir_;
  std::shared_ptr<SearchState> search_;
  fs::path photos_;
  testing::WorkerHosts hosts_;  // what the workers use; see TearDown
};

// ---- the walk ----

TEST_F(IndexWorker, ScanTakesJpegAndRawFilesAndPassesOverHiddenSystemLinkedAndOtherFiles) {
  // Extensions match in either letter case, but the system folder names match only as spelled in
  // the second list. The lower-case folders here are ordinary ones and are walked.
  for (const char* name : {"b.jpg", "A.JPG", "c.cr3", "sub/d.nef", "system volume information/e.jpg",
                           "$recycle.bin/f.jpg", "not-hidden/g.jpeg"}) {
    write_file(photos_ / name);
  }
  for (const char* name : {"x.png", "x.mp4", "x.txt", "noext", ".hidden.jpg", ".trash/h.jpg",
                           "System Volume Information/i.jpg", "$RECYCLE.BIN/j.jpg"}) {
    write_file(photos_ / name);
  }
  // Covers a link to a file, a link to a folder within the tree and a link to one outside it.
  // Following the first two would list a photo twice, and following the third would leave the
  // chosen folder.
  fs::create_symlink(photos_ / "b.jpg", photos_ / "link.jpg");
  fs::create_directory_symlink(photos_ / "sub", photos_ / "linked-sub");
  write_file(dir_ / "outside" / "k.jpg");
  fs::create_directory_symlink(dir_ / "outside", photos_ / "outside");

  auto scan = scan_folder(photos_, *search_);
  ASSERT_TRUE(scan);
  std::vector<std::string> paths;
  // Cuts the root and the slash after it, so "<photos_>/sub/d.nef" becomes "sub/d.nef".
  for (const auto& p : scan->photos) paths.push_back(p.path.substr(photos_.string().size() + 1));
  // Byte order: "$" < "A" < "b" < "c" < "n" < "s" (upper case before lower case).
  EXPECT_EQ(paths, (std::vector<std::string>{"$recycle.bin/f.jpg", "A.JPG", "b.jpg", "c.cr3", "not-hidden/g.jpeg",
                                             "sub/d.nef", "system volume information/e.jpg"}));
  EXPECT_TRUE(scan->complete);
  EXPECT_EQ(scan->skipped_names, 0u);
}

TEST_F(IndexWorker, ScanTakesSizeAndTimeFromTheEntryAndTimesBefore1970AreZero) {
  write_file(photos_ / "new.jpg", "12345");
  set_mtime(photos_ / "new.jpg", 1'700'000'123);
  write_file(photos_ / "old.jpg", "123");
  // One day before the epoch, which the scan must report as 0 and not as a negative time.
  set_mtime(photos_ / "old.jpg", -86'400);

  auto scan = scan_folder(photos_, *search_);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->photos, (std::vector<ScannedPhoto>{{(photos_ / "new.jpg").string(), 5, 1'700'000'123},
                                                     {(photos_ / "old.jpg").string(), 3, 0}}));
}

TEST_F(IndexWorker, NamesThatAreNotUtf8AreSkippedAndCountedWithoutMakingTheScanIncomplete) {
  write_file(photos_ / "ok.jpg");
  write_file(photos_ / "caf\xe9.jpg");           // Latin-1, as an old camera or share might write it
  write_file(photos_ / "caf\xe9 2.jpg");         // would collapse into the same text if replaced
  write_file(photos_ / "d\xff" / "inside.jpg");  // a folder so named is not entered
  write_file(photos_ / "notes \xe9.txt");        // not a photo: not counted

  auto scan = scan_folder(photos_, *search_);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->photos.size(), 1u);
  EXPECT_EQ(scan->photos[0].path, (photos_ / "ok.jpg").string());
  // The two "caf" photos and the folder make three. The folder counts once, for its own name; the
  // photo inside it is never reached.
  EXPECT_EQ(scan->skipped_names, 3u);
  EXPECT_TRUE(scan->complete);

  // Synced twice, the good row stays and nothing fails on a duplicate path.
  const auto folder = add_folder(photos_);
  ASSERT_TRUE(sync(folder, *scan));
  ASSERT_TRUE(sync(folder, *scan));
  EXPECT_EQ(column("SELECT path FROM photos"), (std::vector<std::string>{(photos_ / "ok.jpg").string()}));
}

TEST_F(IndexWorker, TheIdleStateOfAPassSaysHowManyNamesItSkipped) {
  write_file(photos_ / "caf\xe9.jpg");
  write_file(photos_ / "d\xff" / "inside.jpg");
  add_folder(photos_);
  auto& handle = hosts_.make<GateHandle>(*search_);
  run_worker(handle);
  EXPECT_EQ(handle.states(), (std::vector<std::string>{"scanning", "idle"}));
  // Compares the whole object, so an extra key would fail too. The count of 2 is one file and one
  // folder. With no rows nothing waits, which lets the pass end idle without a model.
  EXPECT_EQ(handle.last()["index"].dump(), R"({"state":"idle","skipped":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);
}

// The walk in a child process without root's right to read every folder; the scan comes back
// as text: "complete" or "incomplete", then a line per photo: path, size, modified.
std::optional<FolderScan> scan_without_privilege(const fs::path& folder, SearchState& search) {
  // The child cannot hand back objects, only text. A tab separates the fields and a newline ends
  // each photo, so file names used here must contain neither.
  const auto text = testing::run_without_privilege([&] {
    auto scan = scan_folder(folder, search);
    if (!scan) return std::string("cancelled");
    std::string out = scan->complete ? "complete\n" : "incomplete\n";
    for (const auto& p : scan->photos) out += fmt::format("{}\t{}\t{}\n", p.path, p.size, p.modified);
    return out;
  });
  std::istringstream in(text);
  std::string line;
  // "cancelled" or any other unexpected first line ends here: the text becomes the failure message
  // and the caller gets nullopt.
  if (!std::getline(in, line) || (line != "complete" && line != "incomplete")) {
    ADD_FAILURE() << text;
    return std::nullopt;
  }
  // Only completeness and the photos are carried over; skipped_names keeps its default value.
  FolderScan scan;
  scan.complete = line == "complete";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ScannedPhoto p;
    std::getline(fields, p.path, '\t');
    fields >> p.size >> p.modified;
    scan.photos.push_back(p);
  }
  return scan;
}

TEST_F(IndexWorker, AnUnreadableSubfolderDeletesNothingButNewFilesAreStillAdded) {
  write_file(photos_ / "kept.jpg");
  write_file(photos_ / "locked" / "inside.jpg");
  const auto folder = add_folder(photos_);
  auto first = scan_folder(photos_, *search_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(sync(folder, *first));

  fs::remove(photos_ / "kept.jpg");  // really gone, but the walk cannot know it saw everything
  write_file(photos_ / "new.jpg");
  // The child no longer has root's rights, so both folders above "locked" must let other users
  // list and enter them. Otherwise the walk would fail before it reached the locked folder, and
  // new.jpg would not be found.
  const auto open = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  for (const auto& f : {dir_.path(), photos_}) fs::permissions(f, open);
  const testing::NoAccess locked(photos_ / "locked");
  auto second = scan_without_privilege(photos_, *search_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->complete);
  auto deleted = sync(folder, *second);
  ASSERT_TRUE(deleted) << deleted.error().text();
  // An incomplete scan may add rows but not remove them. Both missing paths keep their rows,
  // although only one of the files still exists.
  EXPECT_TRUE(deleted->empty());
  EXPECT_EQ(column("SELECT path FROM photos ORDER BY path"),
            (std::vector<std::string>{(photos_ / "kept.jpg").string(), (photos_ / "locked/inside.jpg").string(),
                                      (photos_ / "new.jpg").string()}));
}

// ---- bringing rows in step ----

TEST_F(IndexWorker, ARenamedFileLosesItsRowAndThumbnailAndComesBackAsANewRow) {
  write_file(photos_ / "IMG_1.jpg");
  write_file(photos_ / "IMG_2.jpg");
  add_folder(photos_);
  auto& first = hosts_.make<GateHandle>(*search_);
  run_worker(first);  // fails at the model, after the rows were synced
  auto ids = column("SELECT id || ':' || path FROM photos ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  // A row with a recorded error does not wait for the model. Both rows are marked, so after the
  // next pass only the row it adds can be waiting.
  exec("UPDATE photos SET error = 'earlier failure'");  // nothing waits, so the model is not needed
  fs::create_directories(search_->thumbs_dir);
  write_file(search_->thumbs_dir / "1.jpg");
  write_file(search_->thumbs_dir / "2.jpg");

  // Paths are compared exactly, so the old path is gone and the new one unknown. Row 1 is deleted
  // with 1.jpg, and the new row gets id 3, so it cannot pick up the old thumbnail.
  fs::rename(photos_ / "IMG_1.jpg", photos_ / "img_1.jpg");  // letter case alone is a rename
  auto& second = hosts_.make<GateHandle>(*search_);
  run_worker(second);
  EXPECT_EQ(column("SELECT id || ':' || path FROM photos ORDER BY id"),
            (std::vector<std::string>{fmt::format("2:{}/IMG_2.jpg", photos_.string()),
                                      fmt::format("3:{}/img_1.jpg", photos_.string())}));
  EXPECT_FALSE(fs::exists(search_->thumbs_dir / "1.jpg"));
  EXPECT_TRUE(fs::exists(search_->thumbs_dir / "2.jpg"));
  EXPECT_EQ(second.states().back(), "failed");  // the new row waits and there is no model
}

TEST_F(IndexWorker, AChangedSizeOrTimeMakesARowWaitAgainAndTheSameSizeAndTimeDoNot) {
  const auto folder = add_folder(photos_);
  const auto p = [&](const char* name) { return (photos_ / name).string(); };
  ASSERT_TRUE(sync(folder, FolderScan{{{p("a.jpg"), 10, 100}, {p("b.jpg"), 10, 100}, {p("c.jpg"), 10, 100}}}));
  // Fills all four columns, so that the query below can prove each of them was cleared.
  exec("UPDATE photos SET embedding = x'0000803f', model = 'm', error = 'e', indexed_at = 't'");

  // One difference per row: a.jpg goes from size 10 to 11, b.jpg from time 100 to 101, and c.jpg
  // stays the same. The last column of the query is 1 only when all four fields are NULL, so a and
  // b give 1 and c gives 0.
  auto deleted = sync(folder, FolderScan{{{p("a.jpg"), 11, 100}, {p("b.jpg"), 10, 101}, {p("c.jpg"), 10, 100}}});
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->empty());
  EXPECT_EQ(column("SELECT path || ' ' || size || ' ' || modified || ' ' || "
                   "(embedding IS NULL AND model IS NULL AND error IS NULL AND indexed_at IS NULL) "
                   "FROM photos ORDER BY path"),
            (std::vector<std::string>{p("a.jpg") + " 11 100 1", p("b.jpg") + " 10 101 1", p("c.jpg") + " 10 100 0"}));
}

TEST_F(IndexWorker, AFolderRemovedDuringTheScanGetsNoRowsBack) {
  const auto folder = add_folder(photos_);
  // The id was taken before the folder row went away, as when a user removes a folder while it is
  // being walked. The sync has to succeed and write nothing.
  exec("DELETE FROM folders");
  auto deleted = sync(folder, FolderScan{{{(photos_ / "a.jpg").string(), 1, 1}}});
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);
}

TEST_F(IndexWorker, AFailedSyncRollsBackTheWholeFolder) {
  const auto other = add_folder(dir_ / "other");
  const auto folder = add_folder(photos_);
  const auto taken = (photos_ / "b.jpg").string();
  // Gives the path to another folder's row, so that inserting it again for this folder breaks the
  // uniqueness of paths.
  exec(fmt::format("INSERT INTO photos (folder_id, path, size, modified) VALUES ({}, '{}', 1, 1)", other, taken));

  // a.jpg is acceptable by itself and comes before the clash. Finding only the taken path
  // afterwards shows that its insert was undone as well.
  auto r = sync(folder, FolderScan{{{(photos_ / "a.jpg").string(), 1, 1}, {taken, 1, 1}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(column("SELECT path FROM photos"), (std::vector<std::string>{taken}));
  // The connection is left usable, with no transaction open.
  EXPECT_TRUE(sync(folder, FolderScan{{{(photos_ / "a.jpg").string(), 1, 1}}}));
}

TEST_F(IndexWorker, AFolderThatIsNotThereIsSkippedAndKeepsItsRows) {
  const auto gone = dir_ / "unplugged";
  fs::create_directories(gone);
  const auto folder = add_folder(gone);
  ASSERT_TRUE(sync(folder, FolderScan{{{(gone / "a.jpg").string(), 1, 1}}}));
  exec("UPDATE photos SET embedding = x'0000803f', model = 'older'");
  // With an error recorded the row does not wait, so the pass can end idle without a model and the
  // test sees only how the absent folder is treated.
  exec("UPDATE photos SET error = 'not waiting'");
  // Removed only after its row exists. A walk that took the absent folder for an empty one would
  // delete that row.
  fs::remove_all(gone);

  auto& handle = hosts_.make<GateHandle>(*search_);
  run_worker(handle);
  EXPECT_EQ(handle.states(), (std::vector<std::string>{"scanning", "idle"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE embedding IS NOT NULL"), 1);
}

// ---- the thumbnails folder ----

TEST_F(IndexWorker, CleanUpKeepsTheThumbnailsOfExistingRowsAndDeletesEverythingElse) {
  const auto folder = add_folder(photos_);
  ASSERT_TRUE(sync(folder, FolderScan{{{(photos_ / "a.jpg").string(), 1, 1}, {(photos_ / "b.jpg").string(), 1, 1}}}));
  exec("INSERT INTO selects (job_id, file_id, job_name, path, size, modified) VALUES ('j', 1, 'J', '/s/a.jpg', 1, 1)");
  exec("INSERT INTO selects (job_id, file_id, job_name, path, size, modified) VALUES ('j', 2, 'J', '/s/b.jpg', 1, 1)");
  exec("DELETE FROM photos WHERE id = 2");
  exec("DELETE FROM selects WHERE id = 2");

  // Plain names are looked up in photos and "select-" names in selects. A leading plus still
  // parses as a number, so "+1" means row 1 and is kept.
  const std::set<std::string> kept = {"1.jpg", "+1.jpg", "select-1.jpg", "select-+1.jpg"};
  // Each name misses in its own way: a deleted or unknown row, no number, an empty number, a
  // negative one, another extension, or twenty digits, which do not fit in 64 bits.
  const std::set<std::string> dropped = {"2.jpg",        "select-2.jpg", "select-3.jpg", "notes.txt", "cover.jpg",
                                         "select-x.jpg", "1.jpeg",       "+-1.jpg",      "-1.jpg",    ".jpg",
                                         "select-.jpg",  "99999999999999999999.jpg"};
  fs::create_directories(search_->thumbs_dir);
  for (const auto& name : kept) write_file(search_->thumbs_dir / name);
  for (const auto& name : dropped) write_file(search_->thumbs_dir / name);
  // "3.jpg" is a photos id no more; "select-1.jpg" must never be read as the photos row 1's.
  exec("INSERT INTO photos (folder_id, path, size, modified) VALUES (1, '/p/c.jpg', 1, 1)");
  // This relies on ids not being reused. Had the insert taken the freed id 2, row 2 would exist
  // again and 2.jpg would be kept.
  exec("DELETE FROM photos WHERE id = 3");
  write_file(search_->thumbs_dir / "3.jpg");

  clean_search_thumbs(*search_);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(search_->thumbs_dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
}

TEST(SearchThumbPaths, AreNamedFromTheRowId) {
  EXPECT_EQ(select_thumb_path("/c/search-thumbs", 7), fs::path("/c/search-thumbs/select-7.jpg"));
  EXPECT_EQ(photo_thumb_path("/c/search-thumbs", 7), fs::path("/c/search-thumbs/7.jpg"));
}

// ---- the worker's loop ----

TEST_F(IndexWorker, WithNothingWaitingThePassEndsIdleWithoutTheModel) {
  write_file(photos_ / "a.jpg");
  write_file(photos_ / "b.jpg");
  const auto folder = add_folder(photos_);
  ASSERT_TRUE(sync(folder, *scan_folder(photos_, *search_)));
  // The worker walks the folder again, but size and time are unchanged, so the error stays and the
  // rows do not wait.
  exec("UPDATE photos SET error = 'could not decode'");
  fs::create_directories(search_->thumbs_dir);
  write_file(search_->thumbs_dir / "stray.txt");

  auto& handle = hosts_.make<GateHandle>(*search_);
  run_worker(handle);
  EXPECT_EQ(handle.states(), (std::vector<std::string>{"scanning", "idle"}));
  EXPECT_EQ(handle.last()["index"].dump(), R"({"state":"idle"})");
  // Clean-up is part of a pass that ends idle, even when no photo was indexed.
  EXPECT_FALSE(fs::exists(search_->thumbs_dir / "stray.txt"));
  EXPECT_FALSE(search_->index_running.load());
}

TEST_F(IndexWorker, WaitingRowsWithoutTheModelEndTheRunFailed) {
  write_file(photos_ / "a.jpg");
  add_folder(photos_);
  auto& handle = hosts_.make<GateHandle>(*search_);
  run_worker(handle);
  EXPECT_EQ(handle.states(), (std::vector<std::string>{"scanning", "failed"}));
  EXPECT_EQ(handle.last()["index"].dump(), R"({"state":"failed","message":"Download the search model first"})");
  // The walk's rows stay written; the row still waits.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE error IS NULL AND embedding IS NULL"), 1);
}

TEST_F(IndexWorker, RetryClearsEveryRecordedFailureBeforeThePass) {
  write_file(photos_ / "a.jpg");
  const auto folder = add_folder(photos_);
  ASSERT_TRUE(sync(folder, *scan_folder(photos_, *search_)));
  exec("UPDATE photos SET error = 'could not decode'");
  exec("INSERT INTO selects (job_id, file_id, job_name, path, size, modified, error) "
       "VALUES ('j', 1, 'J', '/s/a.jpg', 1, 1, 'could not decode')");

  // An ordinary pass comes first to show that recorded errors survive it, so clearing them below
  // is due to the retry flag alone.
  auto& plain = hosts_.make<GateHandle>(*search_);
  run_worker(plain);
  EXPECT_EQ(plain.states().back(), "idle");  // failed rows do not wait
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE error IS NOT NULL"), 1);

  auto& retry = hosts_.make<GateHandle>(*search_);
  run_worker(retry, true);
  // One photo and one select without an error add up to 2; clearing just one of the tables would
  // give 1.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM photos WHERE error IS NULL) + "
                  "(SELECT COUNT(*) FROM selects WHERE error IS NULL)"),
            2);
  EXPECT_EQ(retry.states().back(), "failed");  // now they wait, and there is no model
}

// What the worker thread itself is, read from inside it while it reports.
class ThreadProbe : public platform::AppHandle {
 public:
  // These calls describe the calling thread, so they have to be made here, on the worker's thread,
  // and not in the test body.
  void emit(std::string_view, const Json&) override {
    // Linux limits a thread name to 16 bytes with its terminator; "search-indexer" needs 15.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    names.emplace_back(name);
    // On Linux the nice value belongs to a thread, so the thread id is passed here and not the
    // process id.
    nice.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    // The arguments ask for the calling thread. The class sits above the low 13 bits, so the idle
    // class reads as 3, while a failed call gives -1 and cannot match.
    io_class.push_back(static_cast<int>(::syscall(SYS_ioprio_get, 1, 0)) >> 13);
  }
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<int> nice;
  std::vector<int> io_class;
};

// Whoever waits for the workers may destroy what it gave them as soon as the wait is over (the
// search state with its model sessions and their threads above all, as the application does on
// its way out): a worker counted out has let go of all of it, even where letting go takes a
// while.
TEST_F(IndexWorker, AWorkerCountedOutHasLetGoOfEverythingItWasGiven) {
  add_folder(photos_);
  auto& handle = hosts_.make<GateHandle>(*search_);
  struct SlowToLetGo {
    std::atomic<bool>& gone;
    ~SlowToLetGo() {
      // The delay widens the gap between the end of the work and the end of the release, so a
      // worker counted out too early would be caught with the flag still false.
      std::this_thread::sleep_for(100ms);
      gone.store(true);
    }
  };
  // Made in hosts_ because the destructor that writes it may run on the worker's thread, possibly
  // after a failed assertion has ended the test body.
  auto& gone = hosts_.make<std::atomic<bool>>(false);
  auto held = std::make_shared<SlowToLetGo>(gone);
  start_search_index(SearchIndexHost{&handle, [held] { return false; }, nullptr, false}, search_, false);
  held.reset();  // the worker's copy of the host holds the last share
  ASSERT_TRUE(wait_for_search_workers(*search_, 10s));
  EXPECT_TRUE(gone.load()) << "the worker was counted out before it let go of its host";
  // The one share left is the fixture's own.
  EXPECT_EQ(search_.use_count(), 1) << "the worker was counted out still holding the search state";
}

TEST_F(IndexWorker, TheWorkerRunsOnANamedThreadAtBackgroundPriority) {
  add_folder(photos_);
  auto& probe = hosts_.make<ThreadProbe>();
  start_search_index(SearchIndexHost{&probe, {}, nullptr}, search_, false);
  ASSERT_TRUE(wait_for_search_workers(*search_, 10s));
  std::lock_guard lock(probe.mu);
  ASSERT_EQ(probe.names.size(), 2u);  // scanning, idle
  for (std::size_t i = 0; i < probe.names.size(); ++i) {
    EXPECT_EQ(probe.names[i], "search-indexer");
    EXPECT_EQ(probe.nice[i], 19);
    EXPECT_EQ(probe.io_class[i], 3) << "the idle I/O class";
  }
}

TEST_F(IndexWorker, TwoRequestsDuringAPassLeadToExactlyOneMorePass) {
  add_folder(photos_);
  auto& handle = hosts_.make<GateHandle>(*search_);
  // Stops the worker after it has begun a pass but before the walk, so both later starts are
  // certain to arrive during that pass.
  handle.hold_at("scanning");
  const SearchIndexHost host{&handle, {}, nullptr, false};
  start_search_index(host, search_, false);
  ASSERT_TRUE(handle.wait_held());
  start_search_index(host, search_, false);
  start_search_index(host, search_, false);
  {
    // Both later starts see the loop owned and leave their request to the worker.
    std::unique_lock lock(search_->workers->mutex);
    // Waits until just the held worker is left, so both requests have been handed over before it
    // is released.
    ASSERT_TRUE(search_->workers->done.wait_for(lock, 10s, [&] { return search_->workers->alive == 1; }));
  }
  handle.release();
  ASSERT_TRUE(wait_for_search_workers(*search_, 10s));
  // The two requests merge into one further pass. No idle comes between the passes, because the
  // request is found before the final report is made.
  EXPECT_EQ(handle.states(), (std::vector<std::string>{"scanning", "scanning", "idle"}));
}

TEST_F(IndexWorker, TheFinalReportAndCleanUpHappenBeforeTheWorkerLetsGoOfTheLoop) {
  add_folder(photos_);
  auto& handle = hosts_.make<GateHandle>(*search_);
  handle.hold_at("idle");
  const SearchIndexHost host{&handle, {}, nullptr, false};
  start_search_index(host, search_, false);
  ASSERT_TRUE(handle.wait_held());
  // A thumbnail written now by a newer pass would be safe: the loop is still owned, so a start
  // made now cannot begin a pass of its own and hands its request to this worker.
  EXPECT_TRUE(search_->index_running.load());
  start_search_index(host, search_, false);
  {
    std::unique_lock lock(search_->workers->mutex);
    ASSERT_TRUE(search_->workers->done.wait_for(lock, 10s, [&] { return search_->workers->alive == 1; }));
  }
  handle.release();
  ASSERT_TRUE(wait_for_search_workers(*search_, 10s));
  // The request that came during the final report is served, not lost.
  EXPECT_EQ(handle.states(), (std::vector<std::string>{"scanning", "idle", "scanning", "idle"}));
  // The loop counts as owned during the final idle reports too, not only while scanning.
  EXPECT_EQ(handle.running(), (std::vector<bool>{true, true, true, true}));
  EXPECT_FALSE(search_->index_running.load());
}

TEST_F(IndexWorker, ACancelRaisedBeforeAStartIsClearedByTheNewWorker) {
  add_folder(photos_);
  write_file(photos_ / "a.jpg");
  // Left set, this flag would stop the walk and leave no rows; the count of 1 below shows that it
  // was cleared.
  search_->cancel.store(true);
  auto& handle = hosts_.make<GateHandle>(*search_);
  run_worker(handle);
  EXPECT_FALSE(search_->cancel.load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 1);
}

TEST_F(IndexWorker, ACancelDuringAPassEndsItIdleAndDropsTheRequestsThatCame) {
  add_folder(photos_);
  write_file(photos_ / "a.jpg");
  auto& handle = hosts_.make<GateHandle>(*search_);
  handle.hold_at("scanning");
  const SearchIndexHost host{&handle, {}, nullptr, false};
  start_search_index(host, search_, false);
  ASSERT_TRUE(handle.wait_held());
  start_search_index(host, search_, false);
  {
    std::unique_lock lock(search_->workers->mutex);
    ASSERT_TRUE(search_->workers->done.wait_for(lock, 10s, [&] { return search_->workers->alive == 1; }));
  }
  // Raised after the second start has handed over its request, so there is a request to drop, and
  // before the release, so the walk finds the flag already set.
  search_->cancel.store(true);
  handle.release();
  ASSERT_TRUE(wait_for_search_workers(*search_, 10s));
  // A single "scanning" shows that the waiting request was dropped, and a cancelled pass reports
  // idle, not failed.
  EXPECT_EQ(handle.states(), (std::vector<std::string>{"scanning", "idle"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);  // the scan saw the cancel first
}

}  // namespace
}  // namespace tarnwick
