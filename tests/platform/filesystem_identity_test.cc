#include "platform/filesystem_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/block_devices.h"
#include "testing/disk_images.h"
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
  EXPECT_EQ(filesystem_identity(mark, {by_uuid.path()}), "type:4d44 uuid:1A2B-3C4D");
  mark.device = makedev(major(info.st_rdev), minor(info.st_rdev) + 77);  // a device udev does not list
  EXPECT_EQ(filesystem_identity(mark, {by_uuid.path()}), "type:4d44 fsid:0000000000001234");
  mark.fsid = 0;
  EXPECT_EQ(filesystem_identity(mark, {by_uuid.path()}),
            "type:4d44 dev:" + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev) + 77));
}

// A mount table of one FUSE mount at /media/DRIVE, from `source`, on device 0:`minor`.
fs::path fuse_mountinfo(const fs::path& folder, const std::string& type, const fs::path& source, unsigned minor) {
  const fs::path file = folder / ("mountinfo-" + std::to_string(minor));
  std::ofstream(file) << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                      << "67 22 0:" << minor << " / /media/DRIVE rw,nosuid,nodev,relatime - " << type << " "
                      << source.string() << " rw,user_id=0,group_id=0,allow_other\n";
  return file;
}

// exfat-fuse, ntfs-3g and fusefat mounts report the statfs type of every FUSE mount and a device
// number that changes with the port (fuseblk) or at every mount (anonymous); what they serve is
// named by the source the mount table gives, and its filesystem by the UUID in its superblock.
TEST(FilesystemIdentity, NamesAFuseMountByTheUuidOfItsSourceAndStillMatchesTheFormsStoredBefore) {
  tarnwick::testing::TempDir dir;
  ASSERT_EQ(tarnwick::testing::make_image(dir / "a.img", tarnwick::testing::ImageFormat::Exfat, "CARD_A"), "");
  ASSERT_EQ(tarnwick::testing::make_image(dir / "b.img", tarnwick::testing::ImageFormat::Fat32, "CARD_B"), "");
  const auto uuid_a = superblock_facts(dir / "a.img").uuid;
  const auto uuid_b = superblock_facts(dir / "b.img").uuid;
  ASSERT_TRUE(uuid_a && uuid_b);
  EXPECT_EQ(superblock_facts(dir / "a.img").type, "exfat");
  EXPECT_EQ(superblock_facts(dir / "b.img").type, "vfat");
  EXPECT_EQ(superblock_facts(dir / "b.img").version, "FAT32");
  const fs::path no_udev = dir / "no-by-uuid";

  FilesystemMark mark{makedev(0, 41), 1, kFuseMagic, 0};
  const IdentityPlaces first{no_udev, fuse_mountinfo(dir.path(), "fuseblk", dir / "a.img", 41)};
  EXPECT_EQ(filesystem_identity(mark, first), "type:65735546 uuid:" + *uuid_a);
  // Mounted again: another device number, the same filesystem.
  FilesystemMark again{makedev(0, 57), 1, kFuseMagic, 0};
  const IdentityPlaces second{no_udev, fuse_mountinfo(dir.path(), "fuse.exfat", dir / "a.img", 57)};
  EXPECT_EQ(filesystem_identity(again, second), "type:65735546 uuid:" + *uuid_a);
  EXPECT_TRUE(is_same_filesystem(filesystem_identity(mark, first), again, second));
  // Another filesystem in its place.
  const IdentityPlaces other{no_udev, fuse_mountinfo(dir.path(), "fuse.fusefat", dir / "b.img", 57)};
  EXPECT_EQ(filesystem_identity(again, other), "type:65735546 uuid:" + *uuid_b);
  EXPECT_FALSE(is_same_filesystem(filesystem_identity(mark, first), again, other));

  // A job stored with the form of the mark itself is matched as before on a block device's
  // number, and never on an anonymous one, which a later mount of another drive can take.
  const FilesystemMark on_block{makedev(7, 3), 1, kFuseMagic, 0};
  EXPECT_TRUE(is_same_filesystem("type:65735546 dev:7:3", on_block, {no_udev, dir / "no-mountinfo"}));
  EXPECT_FALSE(is_same_filesystem("type:65735546 dev:0:41", mark, first));
  EXPECT_FALSE(is_same_filesystem("type:65735546 dev:0:41", again, second));

  // A source that names only its program (and no server of it holds a device here), or a mount
  // table without the mark's device, leaves the forms of the mark: every drive of that program
  // would share a name made of it.
  const IdentityPlaces named{no_udev, fuse_mountinfo(dir.path(), "fuse.fusefat", "fusefat", 41)};
  EXPECT_EQ(filesystem_identity(mark, named), "type:65735546 dev:0:41");
  EXPECT_EQ(filesystem_identity(mark, second), "type:65735546 dev:0:41");
  // ... and holds for that mount alone where the kernel tells the mount's id: the anonymous
  // device number is the next mount's once this one is gone.
  FilesystemMark with_id = mark;
  with_id.mount_id = 67;
  EXPECT_EQ(filesystem_identity(with_id, named), "type:65735546 dev:0:41 mount-id:67");
  // Only FUSE mounts are looked up: a kernel filesystem keeps its own forms.
  FilesystemMark kernel{makedev(0, 41), 1, 0x4d44, 0x1234};
  EXPECT_EQ(filesystem_identity(kernel, first), "type:4d44 fsid:0000000000001234");
}

// A FUSE mount that serves no device of its own (sshfs, rclone, gocryptfs) and a network share
// get a new anonymous device number at every mount: they are named by what the mount table says
// they serve, which a remount keeps and another share at the same path does not.
TEST(FilesystemIdentity, NamesAMountWithoutADeviceByWhatItServes) {
  tarnwick::testing::TempDir dir;
  const fs::path no_udev = dir / "no-by-uuid";
  struct Case {
    const char* what;
    std::int64_t type;
    std::string fs_type;
    std::string source, other_source;
    std::string identity;
  };
  const Case cases[] = {
      {"sshfs", kFuseMagic, "fuse.sshfs", "me@host:/photos", "me@host:/archive",
       "type:65735546 mount:fuse.sshfs me@host:/photos"},
      {"a folder served by FUSE", kFuseMagic, "fuse", dir.path().string(), "/srv/other",
       "type:65735546 mount:fuse " + dir.path().string()},
      {"NFS", 0x6969, "nfs4", "nas:/export/photos", "nas:/export/other", "type:6969 mount:nfs4 nas:/export/photos"},
      {"SMB", 0xFE534D42, "cifs", "//nas/photos", "//nas/other", "type:fe534d42 mount:cifs //nas/photos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FilesystemMark mark{makedev(0, 41), 1, c.type, 0};
    EXPECT_EQ(filesystem_identity(mark, {no_udev, fuse_mountinfo(dir.path(), c.fs_type, c.source, 41)}), c.identity);
    const FilesystemMark again{makedev(0, 57), 1, c.type, 0x99};
    EXPECT_TRUE(is_same_filesystem(c.identity, again, {no_udev, fuse_mountinfo(dir.path(), c.fs_type, c.source, 57)}));
    EXPECT_FALSE(
        is_same_filesystem(c.identity, again, {no_udev, fuse_mountinfo(dir.path(), c.fs_type, c.other_source, 57)}));
  }
}

// FUSE mounts all report FUSE's statfs type; the format is the mount's subtype, else that of the
// superblock of the source it names.
TEST(DriveFormat, ComesFromTheKernelsTypeElseTheFuseSubtypeElseTheSourcesSuperblock) {
  tarnwick::testing::TempDir dir;
  ASSERT_EQ(tarnwick::testing::make_image(dir / "exfat.img", tarnwick::testing::ImageFormat::Exfat, "X"), "");
  ASSERT_EQ(tarnwick::testing::make_image(dir / "fat.img", tarnwick::testing::ImageFormat::Fat32, "F"), "");
  struct Case {
    const char* what;
    std::int64_t type;
    std::string fs_type;  // the FUSE mount's type in the mount table
    fs::path source;
    DriveFormat format;
  };
  const Case cases[] = {
      {"kernel vfat", 0x4d44, "", "", DriveFormat::Fat},
      {"kernel exfat", 0x2011BAB0, "", "", DriveFormat::Exfat},
      {"kernel ntfs3", 0x7366746e, "", "", DriveFormat::Ntfs},
      {"kernel ext4", 0xEF53, "", "", DriveFormat::Other},
      {"exfat-fuse: fuseblk without a subtype", kFuseMagic, "fuseblk", dir / "exfat.img", DriveFormat::Exfat},
      {"a FAT32 image behind plain fuse", kFuseMagic, "fuse", dir / "fat.img", DriveFormat::Fat},
      {"fusefat, its source named after itself", kFuseMagic, "fuse.fusefat", "fusefat", DriveFormat::Fat},
      {"ntfs-3g", kFuseMagic, "fuseblk.ntfs-3g", "/dev/sdz1", DriveFormat::Ntfs},
      {"exfat subtype", kFuseMagic, "fuse.exfat", "/dev/sdz1", DriveFormat::Exfat},
      {"sshfs", kFuseMagic, "fuse.sshfs", "me@host:/photos", DriveFormat::Other},
      {"a source without a filesystem", kFuseMagic, "fuseblk", "/dev/null", DriveFormat::Other},
  };
  unsigned minor = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++minor;
    const FilesystemMark mark{makedev(0, minor), 1, c.type, 0};
    const IdentityPlaces places{dir / "no-by-uuid", fuse_mountinfo(dir.path(), c.fs_type.empty() ? "tmpfs" : c.fs_type,
                                                                    c.source.empty() ? "none" : c.source, minor)};
    EXPECT_EQ(drive_format(mark, places), c.format);
  }
}

}  // namespace
}  // namespace tarnwick::platform
