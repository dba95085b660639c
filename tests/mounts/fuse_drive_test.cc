// Destinations on drives mounted through FUSE (exFAT by exfat-fuse), as a desktop without the
// kernel's exFAT driver mounts them. Such a drive, unplugged and plugged in again, comes back on
// another device number; it must still be the drive the job was created on, and another drive
// mounted at its path must not.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/control.h"
#include "mounts/drive_job_fixture.h"
#include "mounts/fuse_drives.h"
#include "pipeline/verified_copy.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFuseFiles = 8;
// The job is paused once the third file is written; the drive is unplugged and plugged back (or
// another drive plugged in its place) while the job waits.
constexpr int kPauseAt = 3;

class FuseDriveTest : public DriveJobTest {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    if (auto problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
    ASSERT_EQ(make_image(dir_ / "drive.img", ImageFormat::Exfat, "BACKUP"), "");
    ASSERT_EQ(make_image(dir_ / "other.img", ImageFormat::Exfat, "BACKUP"), "");
    drive_ = std::make_unique<FuseDrive>(dir_ / "media" / "BACKUP", FuseServer::ExfatFuse);
    ASSERT_EQ(drive_->plug(dir_ / "drive.img"), "");
    after_write_ = [this](int written) {
      if (written != kPauseAt) return;
      // The job's id is known once start_job has answered.
      std::string id;
      for (int i = 0; i < 5000 && id.empty(); ++i) {
        {
          std::lock_guard lock(mu_);
          id = id_;
        }
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      auto paused = jobs::pause_job(*state_, id);
      EXPECT_TRUE(paused) << paused.error().text();
    };
  }

  void TearDown() override {
    DriveJobTest::TearDown();
    drive_.reset();
  }

  std::string start(const std::vector<fs::path>& destinations, const std::string& job_name = "Smith Wedding") {
    const std::string id = start_job(destinations, job_name);
    std::lock_guard lock(mu_);
    id_ = id;
    return id;
  }

  // The JPEG files on the drive, by name, with their bytes.
  std::vector<std::string> jpegs_on(const fs::path& root) {
    std::vector<std::string> out;
    for (const std::string& entry : entries_under(root)) {
      const fs::path path = root / entry;
      if (path.extension() == ".JPG") out.push_back(path.filename().string() + " " + std::to_string(fs::file_size(path)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> card_jpegs() { return jpegs_on(dir_ / "card"); }

  std::unique_ptr<FuseDrive> drive_;
  std::mutex mu_;
  std::string id_;
};

TEST_F(FuseDriveTest, AJobFinishesOnItsExfatDriveUnpluggedAndPluggedBackMidCopy) {
  put_card_files(kFuseFiles);
  const std::string first_device = drive_->device();
  const std::string id = start({drive_->path()});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_verified(id, kPauseAt));

  ASSERT_EQ(drive_->plug(dir_ / "drive.img"), "");
  ASSERT_NE(drive_->device(), first_device) << "the drive must come back on another device";
  auto resumed = command("resume_job", id);
  ASSERT_TRUE(resumed) << resumed.error();

  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(kFuseFiles, "verified -"));
  EXPECT_EQ(jpegs_on(drive_->path()), card_jpegs());
}

TEST_F(FuseDriveTest, AnotherExfatDriveAtItsPathIsRefusedAndTheDriveItselfTakesTheRetry) {
  put_card_files(kFuseFiles);
  const std::string first_device = drive_->device();
  const std::string id = start({drive_->path()});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_verified(id, kPauseAt));

  // Same label, same format, same path: another filesystem all the same.
  ASSERT_EQ(drive_->plug(dir_ / "other.img"), "");
  auto resumed = command("resume_job", id);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(wait_run_ended(id), "attention");
  const std::string gone = "failed " + pipeline::destination_gone_message(drive_->path());
  auto rows = copies(id);
  ASSERT_EQ(rows.size(), std::size_t{kFuseFiles});
  for (int i = 0; i < kPauseAt; ++i) EXPECT_EQ(rows[i], "verified -") << i;
  for (int i = kPauseAt; i < kFuseFiles; ++i) EXPECT_EQ(rows[i], gone) << i;
  EXPECT_EQ(jpegs_on(drive_->path()), std::vector<std::string>{});

  // A retry meets the other drive still, and writes nothing there.
  auto retried = command("retry_failed", id);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(wait_run_ended(id), "attention");
  rows = copies(id);
  for (int i = kPauseAt; i < kFuseFiles; ++i) EXPECT_EQ(rows[i], gone) << i;
  EXPECT_EQ(jpegs_on(drive_->path()), std::vector<std::string>{});

  // The job's own drive back, on yet another device (the one it had is held by another disk):
  // the retry's pass takes it.
  ASSERT_EQ(make_image(dir_ / "spacer.img", ImageFormat::Exfat, "SPACER"), "");
  LoopDevice spacer;
  ASSERT_EQ(spacer.attach(dir_ / "spacer.img"), "");
  ASSERT_EQ(drive_->plug(dir_ / "drive.img"), "");
  ASSERT_NE(drive_->device(), first_device);
  retried = command("retry_failed", id);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(kFuseFiles, "verified -"));
  EXPECT_EQ(jpegs_on(drive_->path()), card_jpegs());
}

// A file already on the drive from an earlier copy that kept its time (cp -p, a file manager),
// in the 2-second steps exFAT keeps, is the card's file: it keeps its name and is not copied
// again.
TEST_F(FuseDriveTest, AFileOnAnExfatDriveWithTheCardsTimeInTwoSecondStepsIsTheSameFile) {
  const std::string bytes = random_bytes(5000, 7);
  put_file(dir_ / "card" / "DCIM" / "IMG_0001.JPG", bytes);
  set_mtime(dir_ / "card" / "DCIM" / "IMG_0001.JPG", 1717239613, 123000000);  // 11:00:13.123
  put_file(drive_->path() / "DCIM" / "IMG_0001.JPG", bytes);
  set_mtime(drive_->path() / "DCIM" / "IMG_0001.JPG", 1717239613, 0);

  const std::string id = start({drive_->path()}, "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>{"verified -"});
  auto files = db::list_files(*state_->store, id);
  ASSERT_TRUE(files && files->size() == 1);
  EXPECT_EQ(files->front().dest_rel, std::nullopt);
  EXPECT_EQ(entries_under(drive_->path()), (std::vector<std::string>{"DCIM", "DCIM/IMG_0001.JPG"}));
}

}  // namespace
}  // namespace tarnwick::testing
