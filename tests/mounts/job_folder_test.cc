// The chosen folder is known by what it is, not by its path: another folder put at its path (the
// folder renamed and a new one made, another folder of the same drive mounted over it) is not
// taken for it on a Resume, a Retry or a Discard, and nothing is written or swept there. Where
// the drive does not keep a folder's inode numbers (FAT, exFAT, NTFS through FUSE), a new folder
// at the same place is not refused, but the copies counted verified are looked at before the job
// says they are there, and those not there are made again.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/snapshot.h"
#include "mounts/drive_job_fixture.h"
#include "mounts/fuse_drives.h"
#include "pipeline/left_temporaries.h"
#include "pipeline/verified_copy.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFiles = 8;
constexpr int kVerifiedAtStop = 2;  // the job is paused as its third file is written

enum class FolderDrive { Tmpfs, ExfatFuse, Fusefat, Ntfs3g };

std::string folder_drive_name(const ::testing::TestParamInfo<FolderDrive>& info) {
  switch (info.param) {
    case FolderDrive::Tmpfs:
      return "Tmpfs";
    case FolderDrive::ExfatFuse:
      return "ExfatFuse";
    case FolderDrive::Fusefat:
      return "Fusefat";
    case FolderDrive::Ntfs3g:
      return "Ntfs3g";
  }
  return "Unknown";
}

class JobFolderTest : public DriveJobTest, public ::testing::WithParamInterface<FolderDrive> {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    if (IsSkipped()) return;
    const fs::path mount_point = dir_ / "media" / "BACKUP";
    if (GetParam() == FolderDrive::Tmpfs) {
      tmpfs_.emplace(mount_point);
      ASSERT_EQ(tmpfs_->error(), "");
    } else {
      if (auto problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
      const FuseServer server = GetParam() == FolderDrive::ExfatFuse ? FuseServer::ExfatFuse
                                : GetParam() == FolderDrive::Fusefat ? FuseServer::Fusefat
                                                               : FuseServer::Ntfs3g;
      ASSERT_EQ(make_image(dir_ / "drive.img", format_of(server), "BACKUP"), "");
      image_ = std::make_unique<FuseDrive>(mount_point, server);
      ASSERT_EQ(image_->plug(dir_ / "drive.img"), "");
    }
    drive_ = mount_point;
    after_write_ = [this](int written) {
      if (written == kVerifiedAtStop + 1 && pause_) pause_once_verified(wait_id(), kVerifiedAtStop);
      if (during_copy_ && written == kVerifiedAtStop + 1) during_copy_();
    };
  }

  void TearDown() override {
    for (const fs::path& m : binds_) ::umount2(m.c_str(), MNT_DETACH);
    DriveJobTest::TearDown();
    image_.reset();
  }

  // The job's id, once start_job has answered.
  std::string wait_id() {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (!id_.empty()) return id_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

  std::string start(const fs::path& folder) {
    const std::string id = start_job({folder}, "");
    std::lock_guard lock(mu_);
    id_ = id;
    return id;
  }

  // Starts the job into `folder` and stops it once two copies are verified, the copy in hand let
  // go of.
  std::string start_and_stop(const fs::path& folder) {
    const std::string id = start(folder);
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(wait_verified(id, kVerifiedAtStop));
    EXPECT_TRUE(wait_let_go(id, {folder}));
    EXPECT_TRUE(command("stop_job", id));
    EXPECT_EQ(wait_run_ended(id), "stopped");
    return id;
  }

  // Mounts `from` over `onto`, as `mount --bind` does; unmounted at the end of the test at the latest.
  void bind(const fs::path& from, const fs::path& onto) {
    ASSERT_EQ(::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    binds_.push_back(onto);
  }

  // Unmounts it, waiting a moment for a look of the job's that holds it (a sweep on the blocking
  // pool) to end.
  void unbind(const fs::path& onto) {
    int rc = -1;
    for (int i = 0; i < 500 && (rc = ::umount2(onto.c_str(), 0)) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    std::erase(binds_, onto);
  }

  bool keeps_inode_numbers() const { return GetParam() == FolderDrive::Tmpfs; }

  // The card's JPEG files found below `root`, by name.
  std::vector<std::string> jpegs_under(const fs::path& root) {
    std::vector<std::string> out;
    for (const std::string& entry : entries_under(root)) {
      if (fs::path(entry).extension() == ".JPG") out.push_back(fs::path(entry).filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> card_jpegs() { return jpegs_under(dir_ / "card"); }

  std::optional<TmpfsMount> tmpfs_;
  std::unique_ptr<FuseDrive> image_;
  fs::path drive_;
  bool pause_ = true;
  std::function<void()> during_copy_;
  std::vector<fs::path> binds_;
  std::mutex mu_;
  std::string id_;
};

INSTANTIATE_TEST_SUITE_P(EachDrive, JobFolderTest,
                         ::testing::Values(FolderDrive::Tmpfs, FolderDrive::ExfatFuse, FolderDrive::Fusefat, FolderDrive::Ntfs3g), folder_drive_name);

// Stop, `mv Weddings "Weddings old"; mkdir Weddings`, Resume. Where the drive keeps inode numbers the
// new folder is another folder: refused, and nothing lands in it. Where it does not, it is taken,
// and the two copies verified in the old one are found missing and made again.
TEST_P(JobFolderTest, ANewFolderMadeWhereTheChosenFolderWasIsNotTakenForIt) {
  put_card_files(kFolderFiles);
  const fs::path backup = drive_ / "Weddings";
  fs::create_directories(backup);
  const std::string id = start_and_stop(backup);
  fs::rename(backup, drive_ / "Weddings old");
  fs::create_directory(backup);

  ASSERT_TRUE(command("resume_job", id));
  if (keeps_inode_numbers()) {
    EXPECT_EQ(wait_run_ended(id), "attention");
    EXPECT_EQ(attention(id), std::vector<std::string>{"backup " + pipeline::not_the_jobs_folder_message(backup)});
    EXPECT_EQ(entries_under(backup), std::vector<std::string>{});
    // The job's own folder back: the job goes on there.
    fs::remove(backup);
    fs::rename(drive_ / "Weddings old", backup);
    ASSERT_TRUE(command("retry_failed", id));
  }
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(kFolderFiles, "verified -"));
  EXPECT_EQ(jpegs_under(backup), card_jpegs());
  EXPECT_EQ(attention(id), std::vector<std::string>{});
}

// Another folder of the same drive mounted over the chosen one, before the Resume or while the
// copy runs: the job is refused with words that say so, neither the copy, the Retry nor the
// sweep writes or removes anything in that folder, and once it is unmounted the job finishes in
// its own folder.
TEST_P(JobFolderTest, AFolderMountedOverTheChosenFolderIsRefusedAndNothingIsWrittenOrSweptThere) {
  struct Case {
    const char* what;
    bool during_copy;
  };
  for (const Case c : {Case{"mounted while stopped", false}, Case{"mounted while copying", true}}) {
    SCOPED_TRACE(c.what);
    written_ = 0;
    const std::string name = c.during_copy ? "during" : "stopped";
    fs::remove_all(dir_ / "card");
    put_card_files(kFolderFiles);
    const fs::path backup = drive_ / ("Weddings " + name);
    const fs::path other = drive_ / ("other " + name);
    fs::create_directories(backup);
    put_file(other / ".vorn-k1ll3d.vornpart", "another program's");
    put_file(other / "keep.txt", "someone else's");
    const std::vector<std::string> planted = entries_under(other);

    std::string id;
    if (c.during_copy) {
      pause_ = false;
      during_copy_ = [&] { bind(other, backup); };
      id = start(backup);
      ASSERT_FALSE(id.empty());
    } else {
      pause_ = true;
      during_copy_ = nullptr;
      id = start_and_stop(backup);
      bind(other, backup);
      ASSERT_TRUE(command("resume_job", id));
    }
    EXPECT_EQ(wait_run_ended(id), "attention");
    during_copy_ = nullptr;
    EXPECT_EQ(attention(id), std::vector<std::string>{"backup " + pipeline::mounted_over_message(backup)});
    EXPECT_EQ(entries_under(other), planted);

    ASSERT_TRUE(command("retry_failed", id));
    EXPECT_EQ(wait_run_ended(id), "attention");
    EXPECT_EQ(attention(id), std::vector<std::string>{"backup " + pipeline::mounted_over_message(backup)});
    EXPECT_EQ(entries_under(other), planted);

    unbind(backup);
    ASSERT_TRUE(command("retry_failed", id));
    EXPECT_EQ(wait_run_ended(id), "complete");
    EXPECT_EQ(jpegs_under(backup), card_jpegs());
    EXPECT_EQ(entries_under(other), planted);
    {
      std::lock_guard lock(mu_);
      id_.clear();
    }
  }
}

// A discarded job's sweep reaches only its own folder: another folder mounted over it keeps the
// temporary file that is not the job's, and the sweep stays owed until the job's folder is back.
TEST_P(JobFolderTest, ADiscardSweepsNothingInAFolderMountedOverTheJobsFolder) {
  put_card_files(kFolderFiles);
  const fs::path backup = drive_ / "Weddings";
  const fs::path other = drive_ / "other";
  fs::create_directories(backup);
  put_file(other / ".vorn-k1ll3d.vornpart", "another program's");
  const std::string id = start_and_stop(backup);
  put_file(backup / "DCIM/.vorn-0wn3d0.vornpart", "left by a killed run of the job");
  bind(other, backup);

  ASSERT_TRUE(command("discard_job", id));
  EXPECT_EQ(pipeline::sweep_owed_destinations(*state_->store), 0u);
  EXPECT_TRUE(fs::exists(other / ".vorn-k1ll3d.vornpart"));
  unbind(backup);
  // The discard's own sweep runs on the blocking pool and may be the one that finds the folder.
  (void)pipeline::sweep_owed_destinations(*state_->store);
  for (int i = 0; i < 2000 && fs::exists(backup / "DCIM/.vorn-0wn3d0.vornpart"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fs::exists(backup / "DCIM/.vorn-0wn3d0.vornpart"));
  EXPECT_TRUE(fs::exists(other / ".vorn-k1ll3d.vornpart"));
}

// A copy deleted from the drive after it was verified, before the job ends: the job looks at its
// copies before it says complete, and makes that one again.
TEST_P(JobFolderTest, ACopyGoneBeforeTheJobEndsIsMadeAgainBeforeTheJobSaysComplete) {
  put_card_files(kFolderFiles);
  const fs::path backup = drive_ / "Weddings";
  fs::create_directories(backup);
  pause_ = false;
  during_copy_ = [&] {
    EXPECT_TRUE(wait_verified(wait_id(), 1));
    fs::remove(backup / "DCIM/IMG_0.JPG");
  };
  const std::string id = start(backup);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(kFolderFiles, "verified -"));
  EXPECT_EQ(jpegs_under(backup), card_jpegs());
  EXPECT_EQ(read_text(backup / "DCIM/IMG_0.JPG"), read_text(dir_ / "card/DCIM/IMG_0.JPG"));
}

// The user's own link to a drive ("~/Backup" leading to the drive): with the drive gone and the
// link leading elsewhere now, the item says so, not that the folder was swapped for a link, and
// nothing is written where the link leads now.
TEST_F(DriveJobTest, AUsersLinkThatLeadsElsewhereNowIsToldAsSuch) {
  auto drive = std::make_unique<TmpfsMount>(dir_ / "media" / "SSD");
  TmpfsMount elsewhere(dir_ / "media" / "OTHER");
  ASSERT_EQ(drive->error(), "");
  ASSERT_EQ(elsewhere.error(), "");
  const fs::path link = dir_ / "Backup";
  fs::create_directory_symlink(drive->path(), link);
  put_card_files(kFolderFiles);
  std::string id;
  after_write_ = [&](int written) {
    if (written == kVerifiedAtStop + 1) pause_once_verified(id, kVerifiedAtStop);
  };
  id = start_job({link}, "");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_verified(id, kVerifiedAtStop));
  ASSERT_TRUE(wait_let_go(id, {link}));
  ASSERT_TRUE(command("stop_job", id));
  EXPECT_EQ(wait_run_ended(id), "stopped");

  // The drive unplugged (its mount point goes with it), the link pointed at another one.
  drive.reset();
  fs::remove(dir_ / "media" / "SSD");
  fs::remove(link);
  fs::create_directory_symlink(elsewhere.path(), link);
  ASSERT_TRUE(command("resume_job", id));
  EXPECT_EQ(wait_run_ended(id), "attention");
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(summary);
  ASSERT_EQ((*summary)["attention"].size(), 1u) << (*summary)["attention"].dump();
  EXPECT_EQ((*summary)["attention"][0]["reason"],
            pipeline::link_leads_elsewhere_message(link, fs::canonical(elsewhere.path()),
                                                   fs::weakly_canonical(dir_ / "media" / "SSD")));
  EXPECT_EQ(entries_under(elsewhere.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::testing
