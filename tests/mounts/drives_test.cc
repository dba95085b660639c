/*
 * Exercises drive lookup, ejecting and filesystem labels against real tmpfs mounts and ext4 image
 * files. The mount tests build their volumes under the fixture's directory and vary the answer
 * through the list passed to set_removable_mounts_for_tests, which has to be set before the lookup
 * or eject it is meant to affect. Ejects that may pause run on a second thread with a fake clock,
 * so the test thread decides when each pause ends. The label test needs no mount, because it reads
 * the images directly.
 */
#include "sources/drives.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "mounts/private_mounts.h"
#include "platform/filesystem_identity.h"
#include "platform/block_devices.h"
#include "platform/child_process.h"
#include "testing/numbers.h"
#include "testing/settles.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MountTest;
using testing::TmpfsMount;

using testing::kMiB;

using Drives = MountTest;

TEST_F(Drives, ATmpfsIsALocalVolumeWithoutNameAndOnlyTheSwitchMakesItEjectable) {
  TmpfsMount mount(dir_ / "dest", "size=32m");
  ASSERT_EQ(mount.error(), "");
  // The temporary stream closes at the end of this statement, so the mebibyte is on the volume
  // before the lookup: 32 MiB less 1 MiB gives the 31 MiB expected below.
  std::ofstream(mount.path() / "one-mebibyte") << std::string(kMiB, 'x');
  // A destination folder that does not exist yet has the details of its drive.
  const std::string path = (mount.path() / "Wedding" / "not yet made").string();

  auto info = drive_info_blocking(path);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (DriveInfo{31 * kMiB, 32 * kMiB, std::nullopt, "local", mount.path().string(), false,
                              platform::filesystem_identity(*platform::filesystem_mark(mount.path()))}));

  // The path and mount stay the same and only the list changes, so the new kind and ejectable flag
  // can come from nothing else.
  platform::set_removable_mounts_for_tests({mount.path()});
  info = drive_info_blocking(path);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->kind, "removable");
  EXPECT_TRUE(info->ejectable);
  ASSERT_TRUE(find_ejectable_device(path).has_value());
  EXPECT_EQ(find_ejectable_device(path)->mount_point, mount.path());
}

TEST_F(Drives, TheSystemsOwnVolumeIsNeverEjectable) {
  // Root is listed as removable on purpose: the refusal must hold even then.
  platform::set_removable_mounts_for_tests({"/"});
  auto info = drive_info_blocking("/");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->volume, "/");
  EXPECT_FALSE(info->ejectable);
  EXPECT_FALSE(find_ejectable_device("/").has_value());
}

TEST_F(Drives, TheVolumeIsTheInnermostMountHoldingThePath) {
  TmpfsMount outer(dir_ / "outer");
  ASSERT_EQ(outer.error(), "");
  TmpfsMount inner(outer.path() / "inner");
  ASSERT_EQ(inner.error(), "");
  EXPECT_EQ(volume_root((inner.path() / "x").string()), inner.path().string());
  EXPECT_EQ(volume_root((outer.path() / "y").string()), outer.path().string());
  // The text starts with the inner mount's path but resolves to outer/z, so comparing raw prefixes
  // would pick the wrong volume.
  EXPECT_EQ(volume_root((inner.path() / ".." / "z").string()), outer.path().string());
  EXPECT_EQ(volume_root(""), std::nullopt);
  EXPECT_FALSE(drive_info_blocking("").has_value());
}

TEST_F(Drives, AJobBlocksTheEjectOfAnyVolumeItsPathsAreOnButNeverThroughACloudDestination) {
  TmpfsMount card(dir_ / "card");
  TmpfsMount other(dir_ / "other");
  ASSERT_EQ(card.error(), "");
  ASSERT_EQ(other.error(), "");
  fs::create_directories(card.path() / "DCIM");
  const std::string cloud = "cloud:dropbox?folder=abc&label=Backup";

  // A cloud string read as a path is a folder under the current one; with the current folder
  // on the card it must still not tie the job to the card.
  const fs::path cwd = fs::current_path();
  fs::current_path(card.path());
  // Goes back to the old folder even when a failed assertion leaves the test early. Being declared
  // after the mounts, it is destroyed before them, so the current folder no longer keeps the card
  // busy when its mount is torn down.
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } restore{cwd};

  struct Case {
    std::vector<std::string> job_paths;
    std::string requested;
    bool uses;
  };
  // One path on the requested volume is enough, wherever it stands in the job's list: the second
  // case matches only through its second path. The requested path may itself be a folder inside
  // the volume, as 100CANON is.
  const Case cases[] = {
      {{(card.path() / "DCIM").string(), (other.path() / "Jobs").string()}, card.path().string(), true},
      {{"/somewhere/else", (other.path() / "Jobs" / "2024" / "not yet made").string()}, other.path().string(), true},
      {{(card.path() / "DCIM").string()}, (card.path() / "DCIM" / "100CANON").string(), true},
      {{(other.path() / "Jobs").string()}, card.path().string(), false},
      {{cloud}, card.path().string(), false},
      {{"", cloud}, card.path().string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(job_uses_volume(c.job_paths, c.requested), c.uses);
  }
}

class Eject : public MountTest {
 protected:
  // Runs the eject on its own thread so the test can move the clock through its pauses.
  std::future<Result<void>> eject(const std::string& path) {
    // The path is copied because the caller's string may be a temporary that is gone before the
    // thread reads it. Without the async policy the call could be deferred until get(), and
    // wait_for would never report it ready.
    return std::async(std::launch::async, [this, path] { return eject_drive_blocking(path, clock_); });
  }
  // Waits for the eject's result; one stuck in a pause is freed and reported.
  Result<void> result_of(std::future<Result<void>>& f) {
    // This limit runs in real time, while the eject's pauses follow clock_; moving that an hour
    // ahead releases a pause so that get() can return.
    if (f.wait_for(testing::kHang) != std::future_status::ready) {
      clock_.advance(1h);
      ADD_FAILURE() << "the eject did not finish";
    }
    return f.get();
  }
  FakeClock clock_;
};

TEST_F(Eject, VolumesThatMayNotBeEjectedAreRefusedByTheNameGiven) {
  TmpfsMount fixed(dir_ / "fixed");
  ASSERT_EQ(fixed.error(), "");
  platform::set_removable_mounts_for_tests({"/"});
  // The trailing slash shows that the message repeats the caller's text and not the mount point
  // found for it.
  const std::string given = fixed.path().string() + "/";
  for (const std::string& path : {std::string("/"), given}) {
    // Called on the test's own thread with nobody to advance the clock, so the refusal has to come
    // before any pause.
    auto r = eject_drive_blocking(path, clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), path + " can't be ejected from here.");
  }
  EXPECT_TRUE(testing::is_mounted(fixed.path()));
}

TEST_F(Eject, AnIdleCardIsUnmounted) {
  TmpfsMount card(dir_ / "card");
  ASSERT_EQ(card.error(), "");
  std::ofstream(card.path() / "IMG_0001.CR3") << "raw";
  platform::set_removable_mounts_for_tests({card.path()});

  // The DCIM folder was never made; the eject has to find the card that would hold it. The clock
  // is not advanced, so the first attempt must succeed.
  auto f = eject((card.path() / "DCIM").string());
  auto r = result_of(f);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(testing::is_mounted(card.path()));
}

TEST_F(Eject, ACardKeptOpenIsBusyAfterFiveAttemptsAndStaysMounted) {
  TmpfsMount card(dir_ / "card");
  ASSERT_EQ(card.error(), "");
  platform::set_removable_mounts_for_tests({card.path()});
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, so closing it below really
  // releases the card.
  int open_file = ::open((card.path() / "held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(open_file, 0);

  auto f = eject(card.path().string());
  // Every failed attempt, the fifth included, is followed by a pause; a sixth attempt would
  // wait for a pause this test never ends.
  for (int pause = 1; pause <= kUnmountAttempts; ++pause) {
    // The eject must already be waiting before the clock moves; a pause begun after the advance
    // would count from the later time and not end.
    ASSERT_TRUE(clock_.wait_for_waiters(1)) << "pause " << pause;
    clock_.advance(kUnmountPause);
  }
  auto r = result_of(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Couldn't eject " + card.path().string() + ": a program is still using it. Close it and try again.");
  EXPECT_TRUE(testing::is_mounted(card.path()));

  ::close(open_file);
  // The earlier failure must leave nothing behind: with the file closed, the same card ejects
  // without a pause.
  auto again = eject(card.path().string());
  auto r2 = result_of(again);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_FALSE(testing::is_mounted(card.path()));
}

// Labels come from the filesystem's superblock; a disk image is read the same way as a device.
TEST(FilesystemLabel, IsTheSuperblocksNameOrNothing) {
  testing::TempDir dir;
  const fs::path named = dir / "named.img";
  const fs::path unnamed = dir / "unnamed.img";
  const fs::path blank = dir / "blank.img";
  for (const fs::path& img : {named, unnamed, blank}) {
    std::ofstream{img};
    // Growing the empty file fills it with zeros, so the blank image has no superblock at all,
    // unlike the unnamed one, which has a superblock without a label.
    fs::resize_file(img, 8 * kMiB);
  }

  auto mkfs = [](std::vector<std::string> args) {
    // The fixed part goes in front, giving for example "mkfs.ext4 -q -F -L EOS_DIGITAL named.img";
    // -F makes it accept a plain file in place of a block device.
    args.insert(args.begin(), {"/usr/sbin/mkfs.ext4", "-q", "-F"});
    auto child = platform::ChildProcess::spawn({.argv = args, .capture_output = true});
    if (!child) return false;
    auto status = child->wait();
    return status && *status == 0;
  };
  if (!mkfs({"-L", "EOS_DIGITAL", named.string()}) || !mkfs({unnamed.string()})) {
    GTEST_SKIP() << "mkfs.ext4 is not available to make the images";
  }
  EXPECT_EQ(platform::filesystem_label(named), "EOS_DIGITAL");
  EXPECT_EQ(platform::filesystem_label(unnamed), std::nullopt);
  EXPECT_EQ(platform::filesystem_label(blank), std::nullopt);
  EXPECT_EQ(platform::filesystem_label(dir / "missing.img"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
