// A destination drive that goes away while a job copies to it: the copies meant for it must not
// land on the disk below its mount point (or on another drive mounted in its place), and the job
// must not end "complete".
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/snapshot.h"
#include "mounts/drive_job_fixture.h"
#include "pipeline/verified_copy.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 6;

enum class Pulled { MountPointRemoved, MountPointLeft, AnotherDriveInItsPlace, AnotherDriveWithTheJobsFiles };

class DestinationDriveTest : public DriveJobTest {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    after_write_ = [this](int written) {
      if (written == pull_at_) pull();
    };
  }

  // What a pulled drive leaves: its filesystem detached (open files keep it alive, as the kernel
  // does for a yanked drive), and then its mount point removed, left, or holding another drive.
  void pull() {
    // The job's folder on the drive, named as the job named it.
    std::string folder;
    for (const auto& entry : fs::directory_iterator(drive_->path())) folder = entry.path().filename().string();
    ::umount2(drive_->path().c_str(), MNT_DETACH);
    if (pulled_ == Pulled::MountPointRemoved) ::rmdir(drive_->path().c_str());
    if (pulled_ == Pulled::AnotherDriveInItsPlace || pulled_ == Pulled::AnotherDriveWithTheJobsFiles) {
      other_.emplace(drive_->path());
    }
    // The other drive holds the same folder with the same names (another backup of this card,
    // made elsewhere): the copy's path leads to a file again, but not to the copy.
    if (pulled_ == Pulled::AnotherDriveWithTheJobsFiles) {
      for (int i = 0; i < kFiles; ++i) {
        put_file(drive_->path() / folder / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), "another backup's copy");
      }
      planted_ = entries_under(drive_->path());
    }
  }

  Pulled pulled_ = Pulled::MountPointRemoved;
  std::vector<std::string> planted_;  // what the other drive held when it took the drive's place
  int pull_at_ = 0;
  std::optional<TmpfsMount> drive_;
  std::optional<TmpfsMount> other_;
};

TEST_F(DestinationDriveTest, CopiesForAPulledDriveWaitUnderOneItemForTheDriveAndLandNowhereElse) {
  struct Case {
    const char* what;
    Pulled pulled;
  };
  const Case cases[] = {
      {"mount point removed", Pulled::MountPointRemoved},
      {"mount point left on the disk below", Pulled::MountPointLeft},
      {"another drive mounted in its place", Pulled::AnotherDriveInItsPlace},
      {"another drive holding the job's folder mounted in its place", Pulled::AnotherDriveWithTheJobsFiles},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    other_.reset();
    planted_.clear();
    drive_.emplace(dir_ / ("drive" + std::to_string(++n)));
    ASSERT_EQ(drive_->error(), "");
    pulled_ = c.pulled;
    written_ = 0;
    // The third file's bytes are written when the drive goes: the first is verified by then.
    pull_at_ = 3;

    put_card_files(kFiles);
    const std::string id = start_job({drive_->path()});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_run_ended(id), "attention");
    const auto rows = copies(id);
    ASSERT_EQ(rows.size(), std::size_t{kFiles});
    EXPECT_EQ(rows[0], "verified -");
    // The second was being read back as the drive went: either way is right.
    EXPECT_TRUE(rows[1] == "verified -" || rows[1] == "pending -") << rows[1];
    for (int i = 2; i < kFiles; ++i) EXPECT_EQ(rows[i], "pending -") << i;
    // One item for the drive, not one per file.
    auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
    ASSERT_TRUE(summary) << summary.error().text();
    ASSERT_EQ((*summary)["attention"].size(), 1u) << (*summary)["attention"].dump();
    EXPECT_EQ((*summary)["attention"][0]["stage"], "backup");
    EXPECT_EQ((*summary)["attention"][0]["reason"], pipeline::destination_gone_message(drive_->path()));
    EXPECT_EQ((*summary)["attentionTotal"], 1);

    // Nothing under the path the drive had, but what another drive there held already.
    if (c.pulled == Pulled::MountPointRemoved) {
      EXPECT_FALSE(fs::exists(drive_->path()));
    } else {
      EXPECT_EQ(entries_under(drive_->path()), planted_);
    }

    // A retry meets the same path on another filesystem than the job was created on, and still
    // writes nothing there.
    if (c.pulled != Pulled::MountPointRemoved) {
      auto retried = command("retry_failed", id);
      ASSERT_TRUE(retried) << retried.error();
      EXPECT_EQ(wait_run_ended(id), "attention");
      const auto again = copies(id);
      for (int i = 2; i < kFiles; ++i) EXPECT_EQ(again[i], "pending -") << i;
      EXPECT_EQ(entries_under(drive_->path()), planted_);
    }
  }
}

// Two folders on one drive are one backup: the drive details name one filesystem for both, and
// the history counts one drive for them, beside the drive that is another.
TEST_F(DriveJobTest, FoldersOnOneDriveAreOneDriveInTheDriveDetailsAndTheHistory) {
  TmpfsMount first(dir_ / "first");
  TmpfsMount second(dir_ / "second");
  ASSERT_EQ(first.error(), "");
  ASSERT_EQ(second.error(), "");
  const std::vector<fs::path> folders = {first.path() / "Backup A", first.path() / "Backup B", second.path()};
  fs::create_directories(folders[0]);
  fs::create_directories(folders[1]);
  std::vector<Json> identities;
  for (const fs::path& folder : {folders[0], folders[1], folders[1] / "not yet made", folders[2]}) {
    auto info = call_command(dispatcher_, state_.get(), events_, "drive_info", {{"path", folder.string()}});
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE((*info)["filesystem"].is_string()) << info->dump();
    identities.push_back((*info)["filesystem"]);
  }
  EXPECT_EQ(identities[0], identities[1]);
  EXPECT_EQ(identities[0], identities[2]) << "a folder still to be made is on the drive of the folder it goes into";
  EXPECT_NE(identities[0], identities[3]);

  put_card_files(2);
  const std::string id = start_job(folders);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "complete");
  auto history = call_command(dispatcher_, state_.get(), events_, "job_history", Json::object());
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["destinations"], 3);
  EXPECT_EQ((*history)[0]["drives"], 2);
  EXPECT_EQ((*history)[0]["verified"], 2);
}

}  // namespace
}  // namespace tarnwick::testing
