#include "pipeline/copy_stage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "jobs/destination_checks.h"
#include "platform/held_folder.h"
#include "testing/files.h"
#include "testing/file_size_limit.h"
#include "pipeline/disk_folder.h"
#include "sources/source_open.h"
#include "testing/store_fixture.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::entries_under;
using tarnwick::testing::random_bytes;
using tarnwick::testing::read_text;
using tarnwick::testing::put_file;

class CopyStageTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    if (disk_.path().empty()) GTEST_SKIP() << "no disk-backed folder (only tmpfs)";
    StoreTest::SetUp();
  }

  // Stores job "j" reading from the card folder, with these files (each written on the card
  // with its name as content unless listed in `absent`, and listed with its size and time on
  // the card as the walk lists them) and destinations.
  void make_job(std::vector<db::NewJobFile> files, const std::vector<std::string>& destinations,
                bool select_first = false, const std::vector<std::string>& absent = {}) {
    db::NewJob job;
    job.id = "j";
    job.source = (disk_ / "card").string();
    job.source_label = "EOS";
    job.folder_name = "Smith Wedding";
    job.select_first = select_first;
    job.cull = select_first;
    job.destinations = destinations;
    // The user picks destination folders that exist; a copy never makes one.
    for (const auto& d : destinations) {
      if (!has_cloud_prefix(d)) fs::create_directories(d);
    }
    for (auto& f : files) {
      if (std::find(absent.begin(), absent.end(), f.rel_path) != absent.end()) continue;
      put_file(disk_ / "card" / f.rel_path, f.rel_path);
      listed_as_on_card(f);
    }
    auto stored = db::insert_job(*store_, job, files);
    ASSERT_TRUE(stored) << stored.error().text();
    reload();
    control_ = std::make_unique<jobs::JobControl>(destinations.size(), job.source, std::nullopt);
  }

  // The file's size and modification time as they are on the card now.
  void listed_as_on_card(db::NewJobFile& f) {
    struct stat info {};
    ASSERT_EQ(::stat((disk_ / "card" / f.rel_path).c_str(), &info), 0) << f.rel_path;
    f.size = static_cast<std::uint64_t>(info.st_size);
    f.modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
  }

  // The job's files listed again as they are on the card now, for a test that writes a card's
  // own files after the job was made.
  void relist() {
    for (const auto& [id, row] : files_) {
      db::NewJobFile f;
      f.rel_path = row.rel_path;
      listed_as_on_card(f);
      sql(fmt::format("UPDATE files SET size = {}, modified_ns = {} WHERE id = {}", f.size, *f.modified_ns, id));
    }
    reload();
  }

  void reload() {
    job_ = *db::load_job(*store_, "j");
    destinations_ = *db::destination_paths(*store_, "j");
    files_.clear();
    auto rows = db::list_files(*store_, "j");
    ASSERT_TRUE(rows) << rows.error().text();
    for (auto& row : *rows) files_[row.id] = row;
  }

  Result<void> run(std::size_t idx, const DestinationHooks& hooks = {}, const Clock& clock = system_clock()) {
    return copy_destination_stage(DestinationTask{*store_, job_, destinations_, files_, *control_, idx}, hooks, {},
                                  clock);
  }

  // "rel_path status error" per copy at the destination, in file order.
  std::vector<std::string> copies(std::size_t idx) {
    return rows("SELECT f.rel_path || ' ' || c.status || ' ' || COALESCE(c.error, '-') FROM copies c JOIN files f "
                "ON f.job_id = c.job_id AND f.id = c.file_id WHERE c.job_id = 'j' AND c.dest_idx = " +
                std::to_string(idx) + " ORDER BY f.id");
  }

  static db::NewJobFile file(const std::string& rel, FileKind kind = FileKind::Jpeg) {
    db::NewJobFile f;
    f.rel_path = rel;
    f.kind = kind;
    f.size = rel.size();
    return f;
  }

  std::string dest(int n) const { return (disk_ / ("dest" + std::to_string(n))).string(); }

  // Stores job "j" to dest0 as job creation records it (the drive's identity and the folder's
  // resolved path), with these card files, each holding its name.
  db::NewJob store_as_created(const std::vector<std::string>& names) {
    db::NewJob job;
    job.id = "j";
    job.source = (disk_ / "card").string();
    job.source_label = "EOS";
    job.folder_name = "Smith Wedding";
    job.destinations = {dest(0)};
    job.destination_filesystems = *destination_filesystems(job.destinations);
    job.destination_resolved = {fs::canonical(dest(0)).string()};
    std::vector<db::NewJobFile> files;
    for (const std::string& name : names) {
      put_file(disk_ / "card" / name, name.substr(0, 1));
      files.push_back(file(name));
      listed_as_on_card(files.back());
    }
    EXPECT_TRUE(db::insert_job(*store_, job, files));
    reload();
    control_ = std::make_unique<jobs::JobControl>(1, job.source, std::nullopt);
    return job;
  }

  tarnwick::testing::DiskFolder disk_;
  db::JobRecord job_;
  std::vector<std::string> destinations_;
  FilesById files_;
  std::unique_ptr<jobs::JobControl> control_;
};

TEST_F(CopyStageTest, CopiesEachPendingFileOnceAndRecordsEachOutcome) {
  make_job({file("DCIM/A.JPG"), file("DCIM/GONE.JPG"), file("DCIM/B.CR3", FileKind::Raw), file("DCIM/C.JPG")},
           {dest(0), dest(1)}, false, {"DCIM/GONE.JPG"});
  const std::int64_t c_id = 3;  // ids count from 0 in file order
  ASSERT_TRUE(db::set_copy_status(*store_, "j", c_id, 0, "verified", std::nullopt));
  // Verified by an earlier pass, and still there with its size.
  put_file(disk_ / "dest0/Smith Wedding/DCIM/C.JPG", "DCIM/C.JPG");

  std::vector<std::int64_t> handed_on;
  DestinationHooks hooks;
  hooks.hand_on_verified = [&](std::int64_t id, const db::FileRow& row) -> Result<void> {
    EXPECT_EQ(files_.at(id).rel_path, row.rel_path);
    handed_on.push_back(id);
    return {};
  };
  // The thread that writes keeps its read buffer from file to file; the stage's own thread,
  // which only records, keeps none.
  std::vector<std::size_t> kept;
  hooks.copy.after_write = [&](const fs::path&, const fs::path&) {
    kept.push_back(KeepReadBuffer::bytes_kept_on_this_thread());
  };
  ASSERT_TRUE(run(0, hooks));
  EXPECT_EQ(kept, std::vector<std::size_t>(2, std::size_t{4} << 20));
  EXPECT_EQ(KeepReadBuffer::bytes_kept_on_this_thread(), 0u);
  EXPECT_EQ(copies(0), (std::vector<std::string>{"DCIM/A.JPG verified -", "DCIM/GONE.JPG failed No such file or directory",
                                                 "DCIM/B.CR3 verified -", "DCIM/C.JPG verified -"}));
  EXPECT_EQ(handed_on, (std::vector<std::int64_t>{0, 2}));
  // The copy recorded verified before the run was not made again; the other destination is
  // another task's.
  EXPECT_EQ(entries_under(disk_ / "dest0/Smith Wedding/DCIM"), (std::vector<std::string>{"A.JPG", "B.CR3", "C.JPG"}));
  EXPECT_EQ(read_text(disk_ / "dest0/Smith Wedding/DCIM/B.CR3"), "DCIM/B.CR3");
  EXPECT_EQ(copies(1)[0], "DCIM/A.JPG pending -");
  EXPECT_EQ(control_->dest_bytes[0].load(), std::string("DCIM/A.JPGDCIM/B.CR3").size());

  // A second pass finds nothing pending here and copies nothing.
  handed_on.clear();
  ASSERT_TRUE(run(0, hooks));
  EXPECT_TRUE(handed_on.empty());
}

TEST_F(CopyStageTest, LinksPutOnTheCardAfterTheWalkCannotLeadTheCopyOutOfTheSource) {
  // As the walk found them: three plain files. Then the card changes before the copy.
  make_job({file("DCIM/A.JPG"), file("DCIM/B.JPG"), file("DCIM/C.JPG"), file("MISC/D.JPG")}, {dest(0)}, false,
           {"DCIM/B.JPG", "DCIM/C.JPG", "MISC/D.JPG"});
  put_file(disk_ / "private/B.JPG", "secret");
  put_file(disk_ / "private/D.JPG", "secret");
  fs::create_symlink(disk_ / "private/B.JPG", disk_ / "card/DCIM/B.JPG");
  fs::create_symlink("A.JPG", disk_ / "card/DCIM/C.JPG");  // inside the source: still copied
  fs::create_directory_symlink(disk_ / "private", disk_ / "card/MISC");

  ASSERT_TRUE(run(0));
  const std::string outside = std::string(kLeadsOutsideSource);
  EXPECT_EQ(copies(0), (std::vector<std::string>{"DCIM/A.JPG verified -", "DCIM/B.JPG failed " + outside,
                                                 "DCIM/C.JPG verified -", "MISC/D.JPG failed " + outside}));
  EXPECT_EQ(entries_under(disk_ / "dest0/Smith Wedding"), (std::vector<std::string>{"DCIM", "DCIM/A.JPG", "DCIM/C.JPG"}));
  EXPECT_EQ(read_text(disk_ / "dest0/Smith Wedding/DCIM/C.JPG"), "DCIM/A.JPG");
}

// Another card's file under the listed name (or the card's own, rewritten since the job was
// made) is not the file the job listed: it is refused before a byte of it is read or counted,
// and the file that is still the listed one is copied.
TEST_F(CopyStageTest, AFileThatIsNotTheOneTheJobListedIsNotCopied) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& card_file)> change;
    std::string says;
  };
  const Case cases[] = {
      {"another size", [](const fs::path& f) { put_file(f, "another card's IMG"); },
       "A.JPG on the card is not the file this job listed (5 bytes then, 18 now), so it was not copied."},
      // The second body's card: photos taken in the same second, so only the size tells.
      {"another size, the same time",
       [](const fs::path& f) {
         struct stat listed {};
         ASSERT_EQ(::stat(f.c_str(), &listed), 0);
         put_file(f, "another card's IMG");
         const struct timespec times[2] = {{0, UTIME_OMIT}, listed.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       "A.JPG on the card is not the file this job listed (5 bytes then, 18 now), so it was not copied."},
      {"the same size, another time",
       [](const fs::path& f) {
         put_file(f, "a.jpg");
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       "A.JPG on the card is not the file this job listed (modified "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM jobs");
    fs::remove_all(disk_ / "dest0");
    make_job({file("A.JPG"), file("B.JPG")}, {dest(0)});
    c.change(disk_ / "card/A.JPG");
    ASSERT_TRUE(run(0));
    const auto rows = copies(0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].starts_with("A.JPG failed " + c.says)) << rows[0];
    EXPECT_EQ(rows[1], "B.JPG verified -");
    EXPECT_EQ(entries_under(disk_ / "dest0/Smith Wedding"), std::vector<std::string>{"B.JPG"});
    EXPECT_EQ(control_->dest_bytes[0].load(), std::string("B.JPG").size());
  }
}

TEST_F(CopyStageTest, PlaceFoldersOnlyOnTheWorkingCopyAndOnlyWhenTheCullSortedFirst) {
  struct Case {
    const char* what;
    std::vector<std::string> destinations;
    bool select_first;
    std::size_t idx;
    const char* expected;  // below the destination root
  };
  const std::string cloud = "cloud:box?folder=0&label=Backups";
  const Case cases[] = {
      {"working copy", {dest(0), dest(1)}, false, 0, "Smith Wedding/Selects/A.JPG"},
      {"second local destination", {dest(0), dest(1)}, false, 1, "Smith Wedding/A.JPG"},
      {"selects first", {dest(0), dest(1)}, true, 0, "Smith Wedding/A.JPG"},
      {"first local destination after a cloud one", {cloud, dest(1)}, false, 1, "Smith Wedding/Selects/A.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM jobs");
    fs::remove_all(disk_ / "dest0");
    fs::remove_all(disk_ / "dest1");
    make_job({file("A.JPG")}, c.destinations, c.select_first);
    sql("UPDATE files SET cull_place = 'selects'");
    reload();
    ASSERT_TRUE(run(c.idx));
    EXPECT_EQ(read_text(fs::path(c.destinations[c.idx]) / c.expected), "A.JPG");
  }
  EXPECT_EQ(working_copy_index({cloud, "/mnt/a", "/mnt/b"}), 1u);
  EXPECT_EQ(working_copy_index({cloud}), std::nullopt);
  EXPECT_EQ(working_copy_index({"cloud", "/mnt/b"}), 0u);
}

TEST_F(CopyStageTest, AStoppedJobTakesNoFileAndAPausedOneWaitsForResumeOrStop) {
  make_job({file("A.JPG"), file("B.JPG")}, {dest(0)});
  control_->stopped = true;
  ASSERT_TRUE(run(0));
  EXPECT_EQ(copies(0), (std::vector<std::string>{"A.JPG pending -", "B.JPG pending -"}));

  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed" : "stopped");
    control_ = std::make_unique<jobs::JobControl>(1, job_.source, std::nullopt);
    control_->paused = true;
    FakeClock clock;
    Result<void> result;
    std::thread stage([&] { result = run(0, {}, clock); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(copies(0), (std::vector<std::string>{"A.JPG pending -", "B.JPG pending -"}));
    if (resume) {
      control_->paused = false;
    } else {
      control_->stopped = true;
    }
    control_->wake.notify_all();
    stage.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(copies(0)[1], resume ? "B.JPG verified -" : "B.JPG pending -");
  }
}

// Something rewrites a card file in place while each destination reads it, at the same size,
// and puts its modification time back: every destination read a mix of the two versions, the
// same mix for both, and none may keep it or call it verified.
TEST_F(CopyStageTest, AFileRewrittenInPlaceWithItsTimePutBackIsVerifiedNowhere) {
  make_job({file("A.JPG"), file("B.JPG")}, {dest(0), dest(1)});
  const fs::path card_file = disk_ / "card/A.JPG";
  struct stat before {};
  ASSERT_EQ(::stat(card_file.c_str(), &before), 0);
  std::vector<std::int64_t> handed_on;
  DestinationHooks hooks;
  hooks.copy.after_chunk = [&](const fs::path&, std::uint64_t) {
    if (read_text(card_file) != "A.JPG") return;
    put_file(card_file, "a.jpg");
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, card_file.c_str(), times, 0), 0);
  };
  hooks.hand_on_verified = [&](std::int64_t id, const db::FileRow&) -> Result<void> {
    handed_on.push_back(id);
    return {};
  };
  for (std::size_t idx : {0u, 1u}) {
    put_file(card_file, "A.JPG");
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, card_file.c_str(), times, 0), 0);
    ASSERT_TRUE(run(idx, hooks));
    EXPECT_EQ(copies(idx), (std::vector<std::string>{"A.JPG failed The file changed on the card while it was being copied",
                                                     "B.JPG verified -"}));
    EXPECT_EQ(entries_under(disk_ / ("dest" + std::to_string(idx)) / "Smith Wedding"), std::vector<std::string>{"B.JPG"});
  }
  EXPECT_EQ(handed_on, (std::vector<std::int64_t>{1, 1}));
}

// The card's own file written again between two destinations' reads, at its size and with its
// time put back, so that it is still the file the job listed: no read of the card was wrong, the
// reads were of two versions. The copy made first holds the file as it was, is kept as it is and
// says so; the later one holds the file as it is now. A Retry that meets the kept copy says the
// same again; once the user deletes it, Retry copies the file as it is now there too.
TEST_F(CopyStageTest, ACardFileWrittenAgainBetweenTwoDestinationsReadsIsToldAsChangedNotAsAWrongRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& card_file)> write_again;
  };
  const Case cases[] = {
      {"rewritten in place", [](const fs::path& f) { put_file(f, "a.jpg"); }},
      {"another file renamed over it",
       [](const fs::path& f) {
         put_file(f.string() + ".new", "a.jpg");
         fs::rename(f.string() + ".new", f);
       }},
  };
  const std::string kept = "A.JPG failed Smith Wedding/A.JPG on this computer's disk holds the file as it was before "
                           "it changed on the card (the camera or another program wrote it again): it was kept; delete "
                           "it, then press Retry to copy the file as it is now.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM jobs");
    fs::remove_all(disk_ / "dest0");
    fs::remove_all(disk_ / "dest1");
    make_job({file("A.JPG"), file("B.JPG")}, {dest(0), dest(1)});
    const fs::path card_file = disk_ / "card/A.JPG";
    const fs::path first_copy = disk_ / "dest0/Smith Wedding/A.JPG";
    struct stat listed {};
    ASSERT_EQ(::stat(card_file.c_str(), &listed), 0);
    ASSERT_TRUE(run(0));
    ASSERT_EQ(copies(0), (std::vector<std::string>{"A.JPG verified -", "B.JPG verified -"}));

    c.write_again(card_file);
    const struct timespec times[2] = {{0, UTIME_OMIT}, listed.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, card_file.c_str(), times, 0), 0);
    ASSERT_TRUE(run(1));
    EXPECT_EQ(copies(0), (std::vector<std::string>{kept, "B.JPG verified -"}));
    EXPECT_EQ(copies(1), (std::vector<std::string>{"A.JPG verified -", "B.JPG verified -"}));
    EXPECT_EQ(read_text(first_copy), "A.JPG");
    EXPECT_EQ(read_text(disk_ / "dest1/Smith Wedding/A.JPG"), "a.jpg");

    ASSERT_TRUE(db::reset_failed_items(*store_, "j"));
    ASSERT_TRUE(run(0));
    EXPECT_EQ(copies(0), (std::vector<std::string>{kept, "B.JPG verified -"}));
    EXPECT_EQ(read_text(first_copy), "A.JPG") << "never overwritten";

    fs::remove(first_copy);
    ASSERT_TRUE(db::reset_failed_items(*store_, "j"));
    ASSERT_TRUE(run(0));
    EXPECT_EQ(copies(0), (std::vector<std::string>{"A.JPG verified -", "B.JPG verified -"}));
    EXPECT_EQ(read_text(first_copy), "a.jpg");
  }
}

TEST_F(CopyStageTest, ACloudDestinationGoesToTheCloudStageOrFailsWithoutOne) {
  const std::string cloud = "cloud:dropbox?folder=%2FShoots&label=Shoots";
  make_job({file("A.JPG"), file("B.JPG")}, {dest(0), cloud});
  ASSERT_TRUE(run(1));
  EXPECT_EQ(copies(1), (std::vector<std::string>{"A.JPG failed Cloud backup is not available in this version of Tarnwick",
                                                 "B.JPG failed Cloud backup is not available in this version of Tarnwick"}));

  ASSERT_TRUE(db::reset_failed_items(*store_, "j"));
  DestinationHooks hooks;
  std::optional<CloudDestination> seen;
  hooks.cloud_backup = [&](const CloudDestination& d) -> Result<void> {
    seen = d;
    return fail(AppError::msg("provider down"));
  };
  auto r = run(1, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "provider down");
  EXPECT_EQ(seen, (CloudDestination{CloudProvider::Dropbox, "/Shoots", "Shoots"}));
  EXPECT_EQ(copies(1)[0], "A.JPG pending -");
}

TEST_F(CopyStageTest, FailuresOutsideTheFileEndTheStageAndLeaveTheRestPending) {
  make_job({file("A.JPG"), file("B.JPG"), file("C.JPG")}, {dest(0)});
  {
    SCOPED_TRACE("the hand-on fails after a verified copy");
    DestinationHooks hooks;
    hooks.hand_on_verified = [](std::int64_t, const db::FileRow&) -> Result<void> {
      return fail(AppError::db("database is locked"));
    };
    auto r = run(0, hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "database is locked");
    EXPECT_EQ(copies(0), (std::vector<std::string>{"A.JPG verified -", "B.JPG pending -", "C.JPG pending -"}));
  }
  {
    SCOPED_TRACE("the copy crashes");
    DestinationHooks hooks;
    hooks.copy.after_write = [](const fs::path&, const fs::path&) { throw std::runtime_error("out of luck"); };
    auto r = run(0, hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Copy task crashed: out of luck");
    EXPECT_EQ(copies(0), (std::vector<std::string>{"A.JPG verified -", "B.JPG pending -", "C.JPG pending -"}));
    EXPECT_EQ(entries_under(disk_ / "dest0/Smith Wedding"), std::vector<std::string>{"A.JPG"});
  }
  ASSERT_TRUE(run(0));
  EXPECT_EQ(copies(0), (std::vector<std::string>{"A.JPG verified -", "B.JPG verified -", "C.JPG verified -"}));
}

TEST_F(CopyStageTest, AWriteThatFailsPartWayFailsThatFileOnly) {
  make_job({file("BIG.CR3", FileKind::Raw), file("SMALL.JPG")}, {dest(0)});
  put_file(disk_ / "card/BIG.CR3", random_bytes(3 << 20, 9));
  put_file(disk_ / "card/SMALL.JPG", random_bytes(100000, 10));
  relist();
  const fs::path data = dir_ / "data";
  store_.reset();

  const int code = tarnwick::testing::run_with_file_size_limit(1 << 20, [&] {
    auto store = db::open_store(data);
    if (!store) return 3;
    jobs::JobControl control(1, job_.source, std::nullopt);
    auto r = copy_destination_stage(DestinationTask{**store, job_, destinations_, files_, control, 0}, {});
    return r ? 0 : 4;
  });
  ASSERT_EQ(code, 0);

  store_ = *db::open_store(data);
  EXPECT_EQ(copies(0), (std::vector<std::string>{"BIG.CR3 failed File too large", "SMALL.JPG verified -"}));
  EXPECT_EQ(entries_under(disk_ / "dest0/Smith Wedding"), std::vector<std::string>{"SMALL.JPG"});
}

TEST_F(CopyStageTest, ADestinationNotOnTheFilesystemOfTheJobIsOneProblemAndCreatesNothing) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> change;
    bool copied;
    bool removed = false;
  };
  const Case cases[] = {
      {"recorded at creation, still there", [](const fs::path&) {}, true},
      // A job stored before identities were kept takes the one found at its next pass.
      {"nothing recorded", [this](const fs::path&) { sql("UPDATE destinations SET filesystem = NULL"); }, true},
      {"another filesystem recorded",
       [this](const fs::path&) { sql("UPDATE destinations SET filesystem = 'type:4d44 uuid:0000-0001'"); }, false},
      {"folder gone", [](const fs::path& root) { fs::remove(root); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM jobs");
    fs::remove_all(disk_ / "dest0");
    fs::create_directories(disk_ / "dest0");
    const db::NewJob job = store_as_created({"A.JPG", "B.JPG"});
    c.change(disk_ / "dest0");

    ASSERT_TRUE(run(0));
    if (c.copied) {
      EXPECT_EQ(copies(0), (std::vector<std::string>{"A.JPG verified -", "B.JPG verified -"}));
      EXPECT_EQ(one("SELECT filesystem FROM destinations"), *job.destination_filesystems[0]);
    } else {
      // One item for the destination, true for its case; the copies wait for it to be mended.
      EXPECT_EQ(copies(0), (std::vector<std::string>{"A.JPG pending -", "B.JPG pending -"}));
      EXPECT_EQ(one("SELECT problem FROM destinations"),
                c.removed ? folder_gone_message(dest(0), disk_.path()) : destination_gone_message(dest(0)));
      EXPECT_EQ(entries_under(disk_ / "dest0"), std::vector<std::string>{});
      EXPECT_EQ(fs::exists(disk_ / "dest0"), !c.removed);
      EXPECT_EQ(control_->dest_bytes[0].load(), 0u);
    }
  }
}

// A destination folder swapped for a link to another folder while its job waited: the job's
// folder is reached as the job first found it, so nothing is written, and nothing removed,
// through the link: not even the temporary file another copy left in the folder it points to.
TEST_F(CopyStageTest, ADestinationSwappedForALinkIsOneItemAndNothingIsWrittenOrSweptThroughIt) {
  fs::create_directories(dest(0));
  store_as_created({"A.JPG"});

  const fs::path other = disk_ / "other";
  put_file(other / "Smith Wedding/.vorn-abc123.vornpart", "another copy's, left");
  fs::rename(dest(0), disk_ / "dest0 (moved)");
  fs::create_directory_symlink(other, dest(0));

  ASSERT_TRUE(run(0));
  EXPECT_EQ(copies(0), std::vector<std::string>{"A.JPG pending -"});
  const std::string is_a_link =
      link_on_the_way_message(AppError::io(fmt::format("{} {}", platform::kLinkOnTheWay,
                                                       (fs::canonical(disk_.path()) / "dest0").string()),
                                           ELOOP),
                              dest(0));
  EXPECT_EQ(one("SELECT problem FROM destinations"),
            link_on_the_way_message(AppError::io(fmt::format("{} {}", platform::kLinkOnTheWay,
                                                             (fs::canonical(disk_.path()) / "dest0").string()),
                                                 ELOOP),
                                    dest(0)));
  EXPECT_EQ(entries_under(other), (std::vector<std::string>{"Smith Wedding", "Smith Wedding/.vorn-abc123.vornpart"}));

  // The same swap while the copies run, after the first file: the item says it is a link, not
  // that the drive went.
  fs::remove(dest(0));
  fs::rename(disk_ / "dest0 (moved)", dest(0));
  put_file(disk_ / "card/B.JPG", "B");
  db::NewJobFile b = file("B.JPG");
  listed_as_on_card(b);
  sql(fmt::format("INSERT INTO files (job_id, id, rel_path, size, kind, modified_ns, preview_status, upload_status) "
                  "VALUES ('j', 100, 'B.JPG', {}, 'jpeg', {}, 'n/a', 'n/a')",
                  b.size, *b.modified_ns));
  sql("INSERT INTO copies (job_id, file_id, dest_idx, status) VALUES ('j', 100, 0, 'pending')");
  reload();
  DestinationHooks hooks;
  bool swapped = false;
  hooks.copy.after_write = [&](const fs::path&, const fs::path&) {
    if (swapped) return;
    swapped = true;
    fs::rename(dest(0), disk_ / "dest0 (moved)");
    fs::create_directory_symlink(other, dest(0));
  };
  ASSERT_TRUE(run(0, hooks));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(one("SELECT problem FROM destinations"), is_a_link);
  EXPECT_EQ(entries_under(other), (std::vector<std::string>{"Smith Wedding", "Smith Wedding/.vorn-abc123.vornpart"}));
}

}  // namespace
}  // namespace tarnwick::pipeline
