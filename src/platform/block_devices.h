// The disks behind mounted filesystems, as the kernel describes them in sysfs: whether a disk
// takes removable media, which bus it hangs on, what lies beneath a mapped device, and the
// filesystem's own name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.h"

namespace tarnwick::platform {

enum class DiskBus { Usb, Mmc, FireWire, Other };

// The block device a filesystem is mounted from, and the disk it is on.
struct BlockDevice {
  dev_t number = 0;                   // the filesystem's own device: a partition or a whole disk
  std::filesystem::path node;         // its device file ("/dev/sdb1"), empty when the mount table names none
  std::filesystem::path disk;         // the disk's folder in sysfs (".../block/sdb"), links resolved
  bool removable = false;             // the disk reports removable media (a card reader, a stick)
  DiskBus bus = DiskBus::Other;
};

// The block device under a mount, from the device file the mount table names (which also
// covers btrfs, whose files report an anonymous device number) or else from the entry's
// device number. Nothing for filesystems without a device (tmpfs, network shares) and when
// sysfs does not know the device. Reads sysfs only; never opens the device.
std::optional<BlockDevice> block_device_of(const MountEntry& mount);

// The bus a disk hangs on, from its sysfs path: a "usbN" component means USB, an "mmc_host"
// or "mmcN" component MMC or SD, an "fwN" or "firewire" component FireWire. Pure.
DiskBus disk_bus_from_sysfs_path(const std::filesystem::path& disk);

// The disk itself and every disk beneath it when it is a mapped device (LVM, an encrypted
// volume, software RAID), found through the "slaves" folders; each as its sysfs folder with
// links resolved. Reads sysfs only.
std::vector<std::filesystem::path> disks_beneath(const std::filesystem::path& disk);

// The disks that hold the running system: those beneath the filesystem mounted at "/".
// Empty when "/" has no block device (a container's overlay, a network root).
std::vector<std::filesystem::path> system_disks(const std::vector<MountEntry>& mounts);

// What a filesystem's superblock says of it, read with libblkid: from the device (or disk image)
// itself, or, when this process may not read the device, from the system's blkid cache. Each is
// nothing when the superblock has none or it cannot be read; the bytes are as stored and need
// not be UTF-8.
struct SuperblockFacts {
  std::optional<std::string> type;     // blkid's name of the format: "vfat", "exfat", "ntfs", "ext4", ...
  std::optional<std::string> version;  // "FAT32", "FAT16", "1.0", ... where the format has versions
  std::optional<std::string> uuid;     // "1A2B-3C4D" for FAT and exFAT, the form udev's by-uuid names
  std::optional<std::string> label;
};
// Blocking (reads the first blocks of the device); safe from several threads.
SuperblockFacts superblock_facts(const std::filesystem::path& device);

// The filesystem's name: superblock_facts(device).label.
std::optional<std::string> filesystem_label(const std::filesystem::path& device);

// Test switch, off by default: mount points to treat as removable media, for filesystems that
// have no block device (a tmpfs standing in for a card). An empty list turns it off.
// Safe from several threads.
void set_removable_mounts_for_tests(std::vector<std::filesystem::path> mount_points);
// Whether the test switch names this mount point.
bool marked_removable_for_tests(const std::filesystem::path& mount_point);

}  // namespace tarnwick::platform
