// The cloud backup stage on its own, against the cloud stand-in: what it records per file, the
// folder cache across passes, a provider the run could not open, a card that read differently,
// a card file rewritten while it was sent, a card that went while its files were sent, and a stop.
#include "cloud_fixtures.h"
#include "pipeline/cloud_stage.h"
#include "pipeline/source_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cloud/upload_checksums.h"
#include "db/files.h"
#include "db/jobs.h"
#include "pipeline/verified_copy.h"
#include "standin_connection.h"
#include "testing/files.h"
#include "testing/store_fixture.h"
#include "testing/temp_dir.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;
using cloud_standin::Provider;

using testing::xxh3_of;

TEST(CloudPathLevels, SplitsARelativePathAndRefusesWhatCannotNameAProviderFolder) {
  using Levels = std::optional<std::vector<std::string>>;
  struct Case {
    std::string path;
    Levels levels;
  };
  const std::vector<Case> cases = {
      {"Smith Wedding/Card 1/DCIM/IMG_1.JPG", Levels({"Smith Wedding", "Card 1", "DCIM", "IMG_1.JPG"})},
      {"./a/./b.jpg", Levels({"a", "b.jpg"})},
      {"a.jpg", Levels({"a.jpg"})},
      {"a/../b.jpg", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a/\xff\xfe.jpg", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_path_levels(c.path), c.levels) << c.path;
}

class CloudStageTest : public tarnwick::testing::StoreTest {
 protected:
  // Job "j" reading from the card, with its one destination a Dropbox folder.
  void make_job(const std::vector<std::string>& names) {
    db::NewJob job;
    job.id = "j";
    job.source = (dir_.path() / "card").string();
    job.source_label = "EOS";
    job.folder_name = "Smith Wedding";
    job.destinations = {"cloud:dropbox?folder=&label=Dropbox"};
    std::vector<db::NewJobFile> files;
    for (const std::string& name : names) {
      tarnwick::testing::put_file(dir_.path() / "card" / name, "bytes of " + name);
      files.push_back({.rel_path = name, .size = name.size() + 9, .kind = FileKind::Jpeg});
    }
    auto stored = db::insert_job(*store_, job, files);
    ASSERT_TRUE(stored) << stored.error().text();
    job_ = *db::load_job(*store_, "j");
    destinations_ = *db::destination_paths(*store_, "j");
    auto rows = db::list_files(*store_, "j");
    ASSERT_TRUE(rows) << rows.error().text();
    for (auto& row : *rows) files_[row.id] = row;
    control_ = std::make_unique<jobs::JobControl>(1, job.source, std::nullopt);
  }

  Result<void> run(const Clock& clock = system_clock(), const SourceWatch* source = nullptr) {
    DestinationHooks hooks;
    hooks.hand_on_verified = [this](std::int64_t id, const db::FileRow&) -> Result<void> {
      std::lock_guard lock(mutex_);
      handed_on_.push_back(id);
      return {};
    };
    const auto destination = parse_cloud_destination(destinations_[0]);
    return cloud_backup_stage(DestinationTask{*store_, job_, destinations_, files_, *control_, 0, source}, hooks,
                              cloud_, *destination, {}, clock);
  }

  std::vector<std::string> copies() {
    return rows("SELECT f.rel_path || ' ' || c.status || ' ' || COALESCE(c.error, '-') FROM copies c JOIN files f "
                "ON f.job_id = c.job_id AND f.id = c.file_id WHERE c.job_id = 'j' ORDER BY f.id");
  }

  std::size_t folder_requests() {
    return connection_.seen("POST", "/api.dropboxapi.com/2/files/create_folder_v2").size();
  }

  tarnwick::testing::StandInConnection connection_{CloudProvider::Dropbox};
  tarnwick::testing::TempDir dir_;
  CloudJobContext cloud_{.connections = {{CloudProvider::Dropbox, connection_.auth()}},
                         .retry_base = std::chrono::microseconds(1)};
  db::JobRecord job_;
  std::vector<std::string> destinations_;
  FilesById files_;
  std::unique_ptr<jobs::JobControl> control_;
  std::mutex mutex_;
  std::vector<std::int64_t> handed_on_;
};

TEST_F(CloudStageTest, UploadsEachPendingFileRecordsItsDigestAndMakesEachFolderOncePerRun) {
  const std::vector<std::string> names = {"DCIM/100/A.JPG", "DCIM/100/B.JPG", "DCIM/100/C.JPG",
                                          "DCIM/101/D.JPG", "DCIM/101/E.JPG", "F.JPG"};
  make_job(names);
  // The card gave another digest for B when a local destination copied it.
  ASSERT_TRUE(db::record_source_hash(*store_, "j", 1, std::string(32, 'a')));

  ASSERT_TRUE(run());

  const std::string mismatch = card_mismatch_message(std::string(32, 'a'));
  EXPECT_EQ(copies(), (std::vector<std::string>{"DCIM/100/A.JPG verified -", "DCIM/100/B.JPG failed " + mismatch,
                                                "DCIM/100/C.JPG verified -", "DCIM/101/D.JPG verified -",
                                                "DCIM/101/E.JPG verified -", "F.JPG verified -"}));
  std::ranges::sort(handed_on_);
  EXPECT_EQ(handed_on_, (std::vector<std::int64_t>{0, 2, 3, 4, 5}));
  EXPECT_EQ(db::file_source_hash(*store_, "j", 0).value_or(std::nullopt), xxh3_of("bytes of DCIM/100/A.JPG"));
  // Every file was sent, B too: its digest is known only once its bytes were read.
  std::uint64_t sent = 0;
  for (const std::string& name : names) sent += std::string("bytes of ").size() + name.size();
  EXPECT_EQ(control_->dest_bytes[0].load(), sent);
  for (auto& item : connection_.standin().items(Provider::Dropbox)) {
    if (!item.folder && item.name == "A.JPG") {
      EXPECT_EQ(connection_.standin().read(Provider::Dropbox, item.id), "bytes of DCIM/100/A.JPG");
    }
  }

  // A second pass of the same run finds every folder in its cache.
  const std::size_t made = folder_requests();
  EXPECT_GE(made, 4u);  // the job folder, DCIM, 100 and 101 at least once
  ASSERT_TRUE(db::reset_failed_items(*store_, "j"));
  ASSERT_TRUE(run());
  EXPECT_EQ(folder_requests(), made);
}

TEST_F(CloudStageTest, AFolderRequestTheProviderRefusedForNowIsTriedAgainAfterTheDelayItAskedFor) {
  make_job({"A.JPG"});
  connection_.standin().script("POST", "/api.dropboxapi.com/2/files/create_folder_v2",
                               cloud_standin::too_many_requests(Provider::Dropbox, 7));
  FakeClock clock;
  Result<void> result = fail(AppError::msg("not run"));
  std::thread stage([&] { result = run(clock); });

  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::milliseconds(6999));
  EXPECT_EQ(clock.waiters(), 1u) << "still waiting before the seventh second";
  EXPECT_EQ(folder_requests(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  stage.join();

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(folder_requests(), 2u);
  EXPECT_EQ(copies(), (std::vector<std::string>{"A.JPG verified -"}));
}

TEST_F(CloudStageTest, AFileRewrittenOnTheCardWhileItIsSentIsNotVerified) {
  make_job({"A.JPG"});
  const fs::path card_file = dir_.path() / "card/A.JPG";
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1717243496, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, card_file.c_str(), times, 0), 0);
  // The provider holds the upload back for a second; meanwhile something rewrites the card's file
  // in place, at the same size, and puts its modification time back.
  connection_.standin().script("POST", "/content.dropboxapi.com/2/files/upload",
                               cloud_standin::too_many_requests(Provider::Dropbox, 1));
  FakeClock clock;
  Result<void> result = fail(AppError::msg("not run"));
  std::thread stage([&] { result = run(clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  {
    std::fstream file(card_file, std::ios::binary | std::ios::in | std::ios::out);
    file << "BYTES";
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, card_file.c_str(), times, 0), 0);
  clock.advance(std::chrono::seconds(1));
  stage.join();

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(copies(), (std::vector<std::string>{"A.JPG failed The file changed on the card while it was being copied"}));
  EXPECT_EQ(db::file_source_hash(*store_, "j", 0).value_or(std::string("error")), std::nullopt);
  EXPECT_TRUE(handed_on_.empty());
}

// The card goes while its files are sent: the next file cannot be opened, and that failure is the
// card's, not the file's. The file waits for the card with the job's one sentence, as a local
// copy does.
TEST_F(CloudStageTest, AFileThatCannotBeSentBecauseTheCardWentWaitsForIt) {
  make_job({"A.JPG", "B.JPG", "C.JPG", "D.JPG", "E.JPG"});
  auto watch = SourceWatch::look(*store_, job_);
  ASSERT_TRUE(watch) << watch.error().text();
  // The first four uploads, one per uploader, are held back a second; meanwhile the card goes.
  connection_.standin().script("POST", "/content.dropboxapi.com/2/files/upload",
                               cloud_standin::too_many_requests(Provider::Dropbox, 1), 4);
  FakeClock clock;
  Result<void> result = fail(AppError::msg("not run"));
  std::thread stage([&] { result = run(clock, &*watch); });
  ASSERT_TRUE(clock.wait_for_waiters(4));
  fs::rename(dir_.path() / "card", dir_.path() / "card-away");
  clock.advance(std::chrono::seconds(1));
  stage.join();

  ASSERT_TRUE(result) << result.error().text();
  // The four sent while it went can no longer be looked at by their names on the card, so they
  // wait for it too rather than stand as backed up.
  EXPECT_EQ(copies(), (std::vector<std::string>{"A.JPG pending -", "B.JPG pending -", "C.JPG pending -",
                                                "D.JPG pending -", "E.JPG pending -"}));
  EXPECT_EQ(rows("SELECT source_problem FROM jobs WHERE id = 'j'"),
            std::vector<std::string>{"EOS was removed before every file was copied. Put the card back and press Retry."});
  EXPECT_EQ(rows("SELECT count(*) FROM files WHERE job_id = 'j' AND read_problem IS NOT NULL"),
            std::vector<std::string>{"0"});
}

TEST_F(CloudStageTest, AProviderTheRunCouldNotOpenFailsEveryFileWithoutARequest) {
  make_job({"DCIM/A.JPG", "DCIM/B.JPG"});
  cloud_.connections.clear();
  connection_.standin().clear_seen();

  ASSERT_TRUE(run());

  const std::string sentence = "failed Dropbox isn't connected. Connect Dropbox in Settings \u2192 Connections, then retry.";
  EXPECT_EQ(copies(), (std::vector<std::string>{"DCIM/A.JPG " + sentence, "DCIM/B.JPG " + sentence}));
  EXPECT_TRUE(connection_.standin().seen().empty());
}

TEST_F(CloudStageTest, AStoppedJobLeavesItsFilesPending) {
  make_job({"DCIM/A.JPG", "DCIM/B.JPG"});
  control_->stopped.store(true);

  ASSERT_TRUE(run());

  EXPECT_EQ(copies(), (std::vector<std::string>{"DCIM/A.JPG pending -", "DCIM/B.JPG pending -"}));
}

}  // namespace
}  // namespace tarnwick::pipeline
