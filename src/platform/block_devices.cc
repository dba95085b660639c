/*
 * Traces a mounted filesystem to its disk through sysfs, and separately reads superblock facts
 * through libblkid. A mount entry gives a device number, the number gives a sysfs folder, and the
 * folder gives the disk, whose attributes and path tell removability and bus. The search for
 * system disks starts with the same lookup for "/" and then descends through mapped devices.
 * Lookups that fail yield empty results. The only state kept between calls is the mutex-guarded
 * list of test mount points.
 */
#include "platform/block_devices.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a disk without a "removable" attribute
// counts as not removable.
std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Empty text is refused, so a bare "usb" or "mmc" does not pass for a numbered bus. The unsigned
// char parameter matters because std::isdigit is undefined for negative values.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A partition's sysfs folder holds a "partition" file and sits inside its disk's folder.
fs::path disk_of(const fs::path& block) {
  std::error_code ec;
  if (fs::exists(block / "partition", ec)) return block.parent_path();
  return block;
}

// The link for 8:17, for example, resolves to a folder ending in "block/sdb/sdb1"; disk_of relies
// on that nesting, which the unresolved link does not show.
std::optional<fs::path> sysfs_block(dev_t number) {
  std::error_code ec;
  fs::path link = "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
  fs::path resolved = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Depth first, each disk listed before those beneath it. The search of `out` keeps a disk reached
// by two routes, such as two of its partitions in one volume group, from being listed twice.
void collect_beneath(const fs::path& disk, std::vector<fs::path>& out, int depth) {
  if (std::find(out.begin(), out.end(), disk) != out.end()) return;
  out.push_back(disk);
  // Mapped devices stack only a few levels deep (a volume group on an encrypted partition on
  // RAID); the bound keeps a malformed sysfs from sending this round in circles.
  if (depth >= 8) return;
  std::error_code ec;
  for (fs::directory_iterator it(disk / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    fs::path slave = fs::canonical(it->path(), link_ec);
    // A slave is often a partition, so it is raised to its whole disk before the descent.
    if (!link_ec) collect_beneath(disk_of(slave), out, depth + 1);
  }
}

std::mutex test_switch_mu;
std::vector<fs::path> test_removable_mounts;

}  // namespace

std::optional<BlockDevice> block_device_of(const MountEntry& mount) {
  BlockDevice device;
  struct stat st {};
  // Names such as "tmpfs" have no leading slash and must not be looked up relative to the working
  // directory.
  if (mount.source.starts_with('/') && ::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    device.number = st.st_rdev;
    device.node = mount.source;
  } else if (mount.major != 0) {
    device.number = makedev(mount.major, mount.minor);
    // udev keeps /dev/block/MAJ:MIN pointing at the device file.
    std::error_code ec;
    fs::path node = fs::canonical("/dev/block/" + std::to_string(mount.major) + ":" + std::to_string(mount.minor), ec);
    // Without a udev link the node stays empty, but the number still finds the disk.
    if (!ec) device.node = node;
  } else {
    return std::nullopt;
  }
  auto block = sysfs_block(device.number);
  if (!block) return std::nullopt;
  device.disk = disk_of(*block);
  // The kernel puts this attribute in the disk's folder, not the partition's, so the disk must be
  // found first.
  device.removable = first_line(device.disk / "removable") == "1";
  device.bus = disk_bus_from_sysfs_path(device.disk);
  return device;
}

// The outermost matching component wins: an "mmc0" beneath "usb2" yields Usb. The digit check
// keeps "mmcblk0" from matching, since "blk0" is not a number.
DiskBus disk_bus_from_sysfs_path(const fs::path& disk) {
  for (const fs::path& part : disk) {
    std::string name = part.string();
    if (name.starts_with("usb") && all_digits(std::string_view(name).substr(3))) return DiskBus::Usb;
    if (name == "mmc_host" || (name.starts_with("mmc") && all_digits(std::string_view(name).substr(3)))) {
      return DiskBus::Mmc;
    }
    if (name == "firewire" || (name.starts_with("fw") && all_digits(std::string_view(name).substr(2)))) {
      return DiskBus::FireWire;
    }
  }
  return DiskBus::Other;
}

std::vector<fs::path> disks_beneath(const fs::path& disk) {
  std::vector<fs::path> out;
  collect_beneath(disk, out, 0);
  return out;
}

std::vector<fs::path> system_disks(const std::vector<MountEntry>& mounts) {
  auto root = mount_holding(mounts, "/");
  if (!root || root->mount_point != "/") return {};
  auto device = block_device_of(*root);
  if (!device) return {};
  return disks_beneath(device->disk);
}

SuperblockFacts superblock_facts(const fs::path& device) {
  SuperblockFacts facts;
  struct Tag {
    const char* name;
    std::optional<std::string>* value;
  };
  const Tag tags[] = {{"TYPE", &facts.type}, {"VERSION", &facts.version}, {"UUID", &facts.uuid}, {"LABEL", &facts.label}};
  if (blkid_probe probe = blkid_new_probe_from_filename(device.c_str()); probe != nullptr) {
    blkid_probe_enable_superblocks(probe, 1);
    // Must precede the probe: libblkid does not collect VERSION by default.
    blkid_probe_set_superblocks_flags(probe,
                                      BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
    // Nonzero also covers contradictory signatures, which leave every fact empty rather than
    // guessed.
    if (blkid_do_safeprobe(probe) == 0) {
      for (const Tag& tag : tags) {
        const char* value = nullptr;
        // The value belongs to the probe, so it is copied before the probe is freed.
        if (blkid_probe_lookup_value(probe, tag.name, &value, nullptr) == 0 && value != nullptr) *tag.value = value;
      }
    }
    blkid_free_probe(probe);
  } else if (errno == EACCES || errno == EPERM) {
    // A desktop user may not read the device itself; the cache the system keeps of every
    // device's superblock still knows it.
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, nullptr) == 0) {
      for (const Tag& tag : tags) {
        // Unlike the probe's values, this string is allocated for the caller, hence the free.
        if (char* value = blkid_get_tag_value(cache, tag.name, device.c_str()); value != nullptr) {
          *tag.value = value;
          std::free(value);
        }
      }
      blkid_put_cache(cache);
    }
  }
  for (const Tag& tag : tags) {
    if (*tag.value && (*tag.value)->empty()) tag.value->reset();
  }
  return facts;
}

std::optional<std::string> filesystem_label(const fs::path& device) { return superblock_facts(device).label; }

void set_removable_mounts_for_tests(std::vector<fs::path> mount_points) {
  // Both the stored and the queried paths are normalised, so "/mnt/./card" matches "/mnt/card";
  // links are not resolved.
  for (auto& p : mount_points) p = p.lexically_normal();
  std::lock_guard lock(test_switch_mu);
  test_removable_mounts = std::move(mount_points);
}

bool marked_removable_for_tests(const fs::path& mount_point) {
  std::lock_guard lock(test_switch_mu);
  return std::find(test_removable_mounts.begin(), test_removable_mounts.end(), mount_point.lexically_normal()) !=
         test_removable_mounts.end();
}

}  // namespace tarnwick::platform
