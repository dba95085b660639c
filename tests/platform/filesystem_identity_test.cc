#include "platform/filesystem_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

TEST(FilesystemMark, TellsFoldersOnOtherFilesystemsApartAndRefusesWhatIsNoFolder) {
  tarnwick::testing::TempDir dir;
  fs::create_directory(dir / "a");
  auto first = filesystem_mark(dir / "a");
  auto again = filesystem_mark(dir / "a");
  auto proc = filesystem_mark("/proc");
  ASSERT_TRUE(first && again && proc);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *proc);
  EXPECT_NE(filesystem_identity(*first), filesystem_identity(*proc));

  EXPECT_EQ(filesystem_mark(dir / "missing").error().text(), "No such file or directory");
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(filesystem_mark(dir / "file").error().text(), "Not a directory");
}

TEST(FilesystemIdentity, NamesTheUuidUdevListsForTheDeviceElseTheFsidElseTheDevice) {
  // A block device node of this machine stands for the drive; a folder of links stands for udev's.
  std::string node;
  for (const char* candidate : {"/dev/loop0", "/dev/vda", "/dev/sda", "/dev/nvme0n1"}) {
    struct stat info {};
    if (::stat(candidate, &info) == 0 && S_ISBLK(info.st_mode)) {
      node = candidate;
      break;
    }
  }
  if (node.empty()) GTEST_SKIP() << "no block device node to point at";
  struct stat info {};
  ASSERT_EQ(::stat(node.c_str(), &info), 0);
  tarnwick::testing::TempDir by_uuid;
  fs::create_symlink("/dev/null", by_uuid / "0000-AAAA");  // not a block device
  fs::create_symlink(node, by_uuid / "1A2B-3C4D");

  FilesystemMark mark{info.st_rdev, 2, 0x4d44, 0x1234};
  EXPECT_EQ(filesystem_identity(mark, by_uuid.path()), "type:4d44 uuid:1A2B-3C4D");
  mark.device = makedev(major(info.st_rdev), minor(info.st_rdev) + 77);  // a device udev does not list
  EXPECT_EQ(filesystem_identity(mark, by_uuid.path()), "type:4d44 fsid:0000000000001234");
  mark.fsid = 0;
  EXPECT_EQ(filesystem_identity(mark, by_uuid.path()),
            "type:4d44 dev:" + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev) + 77));
}

}  // namespace
}  // namespace tarnwick::platform
