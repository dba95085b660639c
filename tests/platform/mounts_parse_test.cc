/*
 * Checks the mount table parser, the filesystem type tests, the path lookups and the disk bus
 * detection against fixed strings and hand-built entries, so nothing here depends on the machine's
 * own mounts or disks. Parsed mount entries are what the lookup by path later searches, first by
 * path prefix and then, when a device number is given, by device. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "platform/block_devices.h"
#include "platform/mounts.h"

namespace tarnwick::platform {
namespace {

TEST(Mountinfo, ReadsEveryFieldAcrossOptionalFieldsAndEscapes) {
  // The optional fields between the mount options and the lone "-" vary in number: one in the
  // first line, two in the second, none in the last two. The type and source can therefore be
  // found only after the separator, not at a fixed position. The kernel writes awkward characters
  // as octal: \040 is a space, \011 a tab and \134 a backslash.
  const std::string text =
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "612 28 8:17 / /media/anna/EOS\\040DIGITAL rw,nosuid,nodev shared:300 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
      "90 28 0:45 /sub /srv/tab\\011and\\134slash rw - btrfs /dev/sda2 rw\n"
      "91 28 0:46 / /mnt/share rw,relatime - cifs //nas/photos rw\n";
  auto entries = parse_mountinfo(text);
  ASSERT_EQ(entries.size(), 4u);

  EXPECT_EQ(entries[0], (MountEntry{28, 1, 254, 0, "/", "/", "ext4", "/dev/vda"}));
  EXPECT_EQ(entries[1], (MountEntry{612, 28, 8, 17, "/", "/media/anna/EOS DIGITAL", "vfat", "/dev/sdb1"}));
  EXPECT_EQ(entries[2].root, "/sub");
  EXPECT_EQ(entries[2].mount_point, "/srv/tab\tand\\slash");
  // sys/sysmacros.h defines major as a function-like macro, which expands only before an opening
  // parenthesis, so plain member access is unaffected.
  EXPECT_EQ(entries[2].major, 0u);
  EXPECT_EQ(entries[3].source, "//nas/photos");
}

TEST(Mountinfo, SkipsLinesWithoutTheDocumentedShape) {
  const std::string text =
      "\n"
      "garbage\n"
      "1 2 3 / /x rw - ext4 /dev/a rw\n"                 // device number without a colon
      "1 2 8:1 / /x rw shared:1 ext4 /dev/a rw\n"        // no separator
      "1 2 8:1 / relative rw - ext4 /dev/a rw\n"         // mount point not absolute
      "x 2 8:1 / /x rw - ext4 /dev/a rw\n"               // id not a number
      "5 2 8:1 / /kept rw - ext4 /dev/a rw";             // the last line needs no line break
  auto entries = parse_mountinfo(text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mount_point, "/kept");
}

TEST(Filesystems, PseudoAndNetworkTypesAreToldApart) {
  struct Case {
    const char* type;
    const char* source;
    bool pseudo;
    bool network;
  };
  // Types that store files, such as tmpfs and overlay, are not pseudo even without a disk behind
  // them. The bare "fuse" type says nothing about where the data lives, so its URL source has to
  // mark it as network.
  const Case cases[] = {
      {"proc", "proc", true, false},        {"sysfs", "sysfs", true, false},
      {"cgroup2", "cgroup2", true, false},  {"autofs", "systemd-1", true, false},
      {"devpts", "devpts", true, false},    {"tmpfs", "tmpfs", false, false},
      {"overlay", "overlay", false, false}, {"vfat", "/dev/sdb1", false, false},
      {"exfat", "/dev/sdb1", false, false}, {"fuseblk", "/dev/sdc1", false, false},
      {"nfs4", "nas:/export", false, true}, {"cifs", "//nas/photos", false, true},
      {"fuse.sshfs", "me@host:/", false, true},
      {"fuse", "https://dav.example/remote.php", false, true},
      {"fuse.portal", "portal", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(is_pseudo_filesystem(c.type), c.pseudo);
    EXPECT_EQ(is_network_filesystem(c.type, c.source), c.network);
  }
}

TEST(Mounts, PathWithinComparesWholeComponents) {
  EXPECT_TRUE(path_within("/media/a/b", "/media/a"));
  EXPECT_TRUE(path_within("/media/a", "/media/a"));
  EXPECT_TRUE(path_within("/anything", "/"));
  // "/media/a" is a plain string prefix of "/media/ab", but the next character is "b" rather than
  // a slash.
  EXPECT_FALSE(path_within("/media/ab", "/media/a"));
  EXPECT_FALSE(path_within("/media", "/media/a"));
}

TEST(Mounts, HoldingMountIsTheLongestPrefixAndTheLaterOfTwoOnOnePoint) {
  // Position in the vector is mount order, and that breaks ties. For "/media/card/DCIM/100" all
  // four entries match, entries 3 and 4 share the longest mount point, and 4 wins as the later
  // one.
  std::vector<MountEntry> mounts = {
      {1, 0, 254, 0, "/", "/", "ext4", "/dev/vda"},
      {2, 1, 0, 40, "/", "/media", "tmpfs", "tmpfs"},
      {3, 2, 8, 17, "/", "/media/card", "vfat", "/dev/sdb1"},
      {4, 2, 8, 33, "/", "/media/card", "exfat", "/dev/sdc1"},
  };
  EXPECT_EQ(mount_holding(mounts, "/media/card/DCIM/100")->id, 4u);
  EXPECT_EQ(mount_holding(mounts, "/media/cardx")->id, 2u);
  EXPECT_EQ(mount_holding(mounts, "/home/anna")->id, 1u);
  EXPECT_FALSE(mount_holding({}, "/home").has_value());

  // /media was mounted over after /media/card: files under that path are on /media's tmpfs,
  // which the device number tells.
  EXPECT_EQ(mount_holding(mounts, "/media/card/x", makedev(0, 40))->id, 2u);
  // A device no entry has falls back to the longest prefix.
  EXPECT_EQ(mount_holding(mounts, "/media/card/x", makedev(9, 9))->id, 4u);
}

TEST(BlockDevices, BusIsReadFromTheSysfsPath) {
  struct Case {
    const char* path;
    DiskBus bus;
  };
  // A bus counts only as a numbered path component such as usb2, mmc0 or fw1. The PCI parts in
  // front of it do not decide anything, which is why the SATA and NVMe disks are Other.
  const Case cases[] = {
      {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host3/target3:0:0/3:0:0:0/block/sdb", DiskBus::Usb},
      {"/sys/devices/pci0000:00/0000:00:1c.0/0000:02:00.0/rtsx_pci_sdmmc.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0",
       DiskBus::Mmc},
      {"/sys/devices/platform/fe320000.mmc/mmc1/mmc1:0001/block/mmcblk1", DiskBus::Mmc},
      {"/sys/devices/pci0000:00/0000:00:1e.0/0000:05:00.0/fw1/fw1.0/host7/target7:0:0/7:0:0:0/block/sdc",
       DiskBus::FireWire},
      {"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", DiskBus::Other},
      {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", DiskBus::Other},
      {"/sys/devices/virtual/block/loop0", DiskBus::Other},
      // Names that only begin like a bus are not one.
      {"/sys/devices/platform/usbmisc/block/sdx", DiskBus::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(disk_bus_from_sysfs_path(c.path), c.bus);
  }
}

}  // namespace
}  // namespace tarnwick::platform
