#include "handoff/move.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "rename_faults.h"

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

RenameFaults& rename_faults() {
  static RenameFaults faults;
  return faults;
}

}  // namespace tarnwick::testing

namespace {

// Counts one rename of any kind, and kills the process when the step before it is the armed
// kill point.
int counted_rename_step() {
  auto& faults = tarnwick::testing::rename_faults();
  const int step = ++faults.steps;
  if (faults.kill_point != 0 && faults.kill_point == 2 * step - 1) ::kill(::getpid(), SIGKILL);
  return step;
}

void after_rename_step(int step, long result) {
  auto& faults = tarnwick::testing::rename_faults();
  if (result == 0 && faults.kill_point != 0 && faults.kill_point == 2 * step) ::kill(::getpid(), SIGKILL);
}

}  // namespace

// Ahead of the C library's: the hand-off's moves come through here.
extern "C" int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                         unsigned int flags) noexcept {
  auto& faults = tarnwick::testing::rename_faults();
  const int step = counted_rename_step();
  const int call = ++faults.calls;
  if (call == faults.fail_call) {
    errno = faults.fail_errno;
    return -1;
  }
  const long r = ::syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags);
  if (r == 0 && call == faults.kill_after) ::kill(::getpid(), SIGKILL);
  after_rename_step(step, r);
  return static_cast<int>(r);
}

// Ahead of the C library's too: sidecars take their names through here, by path or in their
// held folder.
extern "C" int rename(const char* old_path, const char* new_path) noexcept {
  const int step = counted_rename_step();
  const long r = ::syscall(SYS_renameat, AT_FDCWD, old_path, AT_FDCWD, new_path);
  after_rename_step(step, r);
  return static_cast<int>(r);
}

extern "C" int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) noexcept {
  const int step = counted_rename_step();
  const long r = ::syscall(SYS_renameat, old_dir, old_path, new_dir, new_path);
  after_rename_step(step, r);
  return static_cast<int>(r);
}

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

// The drive's folder as a job's copies hold it, here without a resolved path.
pipeline::DestinationRoot root_of(const fs::path& drive) {
  auto root = pipeline::destination_root(drive);
  return root ? *root : pipeline::DestinationRoot{drive};
}

class MoveTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

// A place folder swapped for a link to a folder elsewhere on the disk (another user of a shared
// drive, a sync program): the move goes nowhere through it, says which folder stopped it, and
// the photo stays where it was; so does a folder on the way from the photo.
TEST_F(MoveTest, AFolderSwappedForALinkMovesNothingOutOfTheDrive) {
  const fs::path drive = dir_ / "drive";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  testing::put_file(drive / "Wedding/IMG_1.CR2", "raw");
  testing::put_file(drive / "Wedding/IMG_1.xmp", "sidecar");
  fs::create_directory_symlink(outside, drive / "Wedding/Selects");
  MoveOutcome out = move_with_sidecar(root_of(drive), drive / "Wedding/IMG_1.CR2", drive / "Wedding/Selects/IMG_1.CR2", true);
  EXPECT_EQ(out.photo, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_TRUE(out.link.ends_with("Wedding/Selects")) << out.link;
  EXPECT_EQ(read_text(drive / "Wedding/IMG_1.CR2"), "raw");
  EXPECT_TRUE(fs::is_empty(outside));

  fs::rename(drive / "Wedding", dir_ / "Wedding elsewhere");
  fs::create_directory_symlink(dir_ / "Wedding elsewhere", drive / "Wedding");
  out = move_with_sidecar(root_of(drive), drive / "Wedding/IMG_1.CR2", drive / "Others/IMG_1.CR2", true);
  EXPECT_EQ(out.photo, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  EXPECT_FALSE(fs::exists(drive / "Others/IMG_1.CR2"));
  EXPECT_EQ(read_text(dir_ / "Wedding elsewhere/IMG_1.CR2"), "raw");
}

TEST_F(MoveTest, ARawPhotoTakesItsSidecarIntoAFolderChainMadeForIt) {
  testing::put_file(dir_ / "IMG_1.CR2", "raw");
  testing::put_file(dir_ / "IMG_1.xmp", "sidecar");
  const MoveOutcome out = move_with_sidecar(root_of(dir_.path()), dir_ / "IMG_1.CR2", dir_ / "Selects/RAW/IMG_1.CR2", true);
  EXPECT_FALSE(out.photo);
  EXPECT_FALSE(out.sidecar);
  EXPECT_EQ(read_text(dir_ / "Selects/RAW/IMG_1.CR2"), "raw");
  EXPECT_EQ(read_text(dir_ / "Selects/RAW/IMG_1.xmp"), "sidecar");
  EXPECT_FALSE(fs::exists(dir_ / "IMG_1.CR2"));
  EXPECT_FALSE(fs::exists(dir_ / "IMG_1.xmp"));
}

TEST_F(MoveTest, ASidecarAlreadyAtTheTargetIsKeptAndTheSourcesStays) {
  testing::put_file(dir_ / "IMG_1.CR2", "raw");
  testing::put_file(dir_ / "IMG_1.xmp", "old");
  testing::put_file(dir_ / "Others/IMG_1.xmp", "kept");
  const MoveOutcome out = move_with_sidecar(root_of(dir_.path()), dir_ / "IMG_1.CR2", dir_ / "Others/IMG_1.CR2", true);
  EXPECT_FALSE(out.photo);
  EXPECT_FALSE(out.sidecar);
  EXPECT_EQ(read_text(dir_ / "Others/IMG_1.xmp"), "kept");
  EXPECT_EQ(read_text(dir_ / "IMG_1.xmp"), "old");
}

TEST_F(MoveTest, WithoutTheFlagOrASidecarOnlyThePhotoMoves) {
  testing::put_file(dir_ / "IMG_1.JPG", "jpeg");
  testing::put_file(dir_ / "IMG_1.xmp", "sidecar");
  EXPECT_FALSE(move_with_sidecar(root_of(dir_.path()), dir_ / "IMG_1.JPG", dir_ / "Selects/IMG_1.JPG", false).photo);
  EXPECT_TRUE(fs::exists(dir_ / "IMG_1.xmp"));
  testing::put_file(dir_ / "IMG_2.CR2", "raw");
  const MoveOutcome out = move_with_sidecar(root_of(dir_.path()), dir_ / "IMG_2.CR2", dir_ / "Selects/IMG_2.CR2", true);
  EXPECT_FALSE(out.photo);
  EXPECT_FALSE(out.sidecar);
}

TEST_F(MoveTest, AFileThatAppearedAtTheTargetIsNeverReplaced) {
  testing::put_file(dir_ / "IMG_1.JPG", "mine");
  testing::put_file(dir_ / "Selects/IMG_1.JPG", "someone else's");
  const MoveOutcome out = move_with_sidecar(root_of(dir_.path()), dir_ / "IMG_1.JPG", dir_ / "Selects/IMG_1.JPG", false);
  EXPECT_EQ(out.photo, std::errc::file_exists);
  EXPECT_EQ(read_text(dir_ / "Selects/IMG_1.JPG"), "someone else's");
  EXPECT_EQ(read_text(dir_ / "IMG_1.JPG"), "mine");
}

// A file system without the no-replace rename (it answers the flag with EINVAL, as exfat-fuse
// and fusefat drives do) gets a look and then a plain rename: the look still keeps a file already
// at the target, and a free target still takes the photo.
TEST_F(MoveTest, WithoutTheNoReplaceRenameAFileAtTheTargetIsStillKept) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "free");
    const fs::path folder = dir_ / (taken ? "taken" : "free");
    testing::put_file(folder / "IMG_1.JPG", "mine");
    if (taken) testing::put_file(folder / "Selects/IMG_1.JPG", "someone else's");
    auto& faults = testing::rename_faults();
    faults.fail_errno = EINVAL;
    faults.arm(1, 0);
    const MoveOutcome out = move_with_sidecar(root_of(dir_.path()), folder / "IMG_1.JPG", folder / "Selects/IMG_1.JPG", false);
    faults.arm(0, 0);
    faults.fail_errno = EIO;
    EXPECT_EQ(out.photo, taken ? std::make_error_code(std::errc::file_exists) : std::error_code());
    EXPECT_EQ(read_text(folder / "Selects/IMG_1.JPG"), taken ? "someone else's" : "mine");
    EXPECT_EQ(fs::exists(folder / "IMG_1.JPG"), taken);
  }
}

TEST_F(MoveTest, AMissingSourceFailsThePhotoStep) {
  const MoveOutcome out = move_with_sidecar(root_of(dir_.path()), dir_ / "IMG_1.CR2", dir_ / "Selects/IMG_1.CR2", true);
  EXPECT_EQ(out.photo, std::errc::no_such_file_or_directory);
}

TEST_F(MoveTest, ASidecarThatCannotFollowLeavesThePhotoMovedAndSaysSo) {
  testing::put_file(dir_ / "IMG_1.CR2", "raw");
  testing::put_file(dir_ / "IMG_1.xmp", "sidecar");
  testing::rename_faults().arm(2, 0);
  const MoveOutcome out = move_with_sidecar(root_of(dir_.path()), dir_ / "IMG_1.CR2", dir_ / "Selects/IMG_1.CR2", true);
  testing::rename_faults().arm(0, 0);
  EXPECT_FALSE(out.photo);
  EXPECT_EQ(out.sidecar, std::errc::io_error);
  EXPECT_EQ(read_text(dir_ / "Selects/IMG_1.CR2"), "raw");
  EXPECT_EQ(read_text(dir_ / "IMG_1.xmp"), "sidecar");
}

}  // namespace
}  // namespace tarnwick::handoff
