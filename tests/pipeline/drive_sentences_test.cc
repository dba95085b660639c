// What a destination's trouble is told with: words that say what happened, and a next step the
// user can take on that drive.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "pipeline/verified_copy.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;

// A full drive's figure is one the drive can give: freeing more than it holds in all is no step.
TEST(DriveSentences, AFullDriveAsksToFreeOnlyWhatItCanHold) {
  constexpr std::uint64_t kMB = 1'000'000;
  struct Case {
    std::uint64_t needed, free, capacity;
    const char* says;
  };
  const Case cases[] = {
      {100 * kMB, 20 * kMB, 120 * kMB, "This computer's disk is full: free 80.0 MB, then press Retry."},
      {263 * kMB, 20 * kMB, 120 * kMB,
       "This computer's disk is too small for what this job still has to copy to it: its copies need 263 MB, and the "
       "whole drive holds 120 MB; free space on it, then press Retry to copy what fits."},
      {120 * kMB, 0, 120 * kMB, "This computer's disk is full: free 120 MB, then press Retry."},
  };
  // A folder of the disk the system runs from: no drive of its own to name.
  for (const Case& c : cases) EXPECT_EQ(drive_full_sentence("/nonexistent/Weddings", c.needed, c.free, {}, c.capacity), c.says);
}

// A write refused for want of the right names the folder that refused it, not the chosen folder,
// which the user may write in. The refusal is met as a user meets it, without root's rights.
TEST(DriveSentences, ARefusedWriteNamesTheFolderThatRefusedIt) {
  // In the system's temporary folder, which every user may pass: under a build folder in a home
  // of mode 700 the user would be refused before the folders the cases are about.
  testing::TempDir disk;
  const fs::path root = disk / "Weddings";
  fs::create_directories(root / "Smith/DCIM");
  fs::create_directories(root / "Jones");
  fs::create_directories(root / "Brown/DCIM");
  for (const fs::path& p : {disk.path(), root, root / "Smith", root / "Jones", root / "Brown"}) {
    fs::permissions(p, fs::perms::all, fs::perm_options::replace);
  }
  fs::permissions(root / "Smith/DCIM", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::permissions(root / "Jones", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(root / "Brown/DCIM", fs::perms::all, fs::perm_options::replace);
  if (testing::run_without_privilege([&] { return ::access(root.c_str(), X_OK) == 0 ? "" : "no"; }) != "") {
    GTEST_SKIP() << "the user without root's rights cannot reach " << root << " through the folders above it";
  }
  struct Case {
    fs::path target;
    fs::path refusing;
  };
  const Case cases[] = {
      // A folder it may pass and not write in: a new folder in it, or a file, is refused there.
      {root / "Smith/DCIM/100CANON/IMG_0001.JPG", root / "Smith/DCIM"},
      {root / "Smith/DCIM/IMG_0001.JPG", root / "Smith/DCIM"},
      // A folder it may not even pass.
      {root / "Jones/DCIM/IMG_0001.JPG", root / "Jones"},
      // Nothing on the way refuses: the folder the write was made in.
      {root / "Brown/DCIM/IMG_0001.JPG", root / "Brown/DCIM"},
  };
  for (const Case& c : cases) {
    const std::string said = testing::run_without_privilege([&] {
      auto sentence = drive_trouble_sentence(AppError::io("Permission denied", EACCES), root,
                                             platform::DriveFormat::Other, 10, {}, c.target);
      return sentence.value_or("no sentence");
    });
    EXPECT_TRUE(said.ends_with("make sure you may write in " + c.refusing.string() + ", then press Retry.")) << said;
  }
  fs::permissions(root / "Jones", fs::perms::all, fs::perm_options::replace);
}

}  // namespace
}  // namespace tarnwick::pipeline
