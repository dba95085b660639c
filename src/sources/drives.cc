#include "sources/drives.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "db/cloud_destination.h"
#include "platform/block_devices.h"
#include "platform/filesystem_identity.h"
#include "platform/mounts.h"
#include "platform/udisks.h"
#include "util/file_error.h"
#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// Where a path lives: its nearest existing ancestor and the mount that holds it.
struct Place {
  fs::path existing;  // absolute, links resolved where the system lets us
  dev_t device = 0;   // st_dev of `existing`
  std::vector<platform::MountEntry> mounts;
  std::optional<platform::MountEntry> mount;
};

// A path that does not exist yet (a destination folder still to be made) belongs to the drive
// of its nearest existing ancestor.
std::optional<Place> locate(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
  Place place;
  fs::path resolved = fs::canonical(p, ec);
  place.existing = ec ? p.lexically_normal() : resolved;
  place.device = st.st_dev;
  if (auto mounts = platform::read_mounts(); mounts) {
    place.mounts = std::move(*mounts);
    place.mount = platform::mount_holding(place.mounts, place.existing, place.device);
  }
  return place;
}

bool is_network(const platform::MountEntry& m) { return platform::is_network_filesystem(m.fs_type, m.source); }

// Text the page can take: bytes that are not UTF-8 become U+FFFD.
std::string page_text(const std::string& bytes) { return encode_utf8(decode_utf8_lossy(bytes)); }

std::optional<EjectTarget> target_of(const Place& place) {
  if (!place.mount || is_network(*place.mount)) return std::nullopt;
  const platform::MountEntry& mount = *place.mount;
  if (mount.mount_point == "/") return std::nullopt;
  if (platform::marked_removable_for_tests(mount.mount_point)) return EjectTarget{mount.mount_point, {}, {}, {}};

  auto device = platform::block_device_of(mount);
  if (!device) return std::nullopt;
  // Powering off the disk that holds the running system (or a disk beneath its mapped root)
  // would take the system down with it, whatever bus it hangs on.
  auto system = platform::system_disks(place.mounts);
  for (const fs::path& disk : platform::disks_beneath(device->disk)) {
    if (std::find(system.begin(), system.end(), disk) != system.end()) return std::nullopt;
  }
  bool ejectable_bus = device->bus == platform::DiskBus::Usb || device->bus == platform::DiskBus::Mmc ||
                       device->bus == platform::DiskBus::FireWire;
  if (!device->removable && !ejectable_bus) return std::nullopt;
  return EjectTarget{mount.mount_point, device->number, device->node, device->disk};
}

enum class Unmount { Done, Busy, NotPermitted, Failed };

bool still_mounted(const fs::path& mount_point) {
  auto mounts = platform::read_mounts();
  if (!mounts) return true;
  return std::any_of(mounts->begin(), mounts->end(),
                     [&](const platform::MountEntry& m) { return m.mount_point == mount_point; });
}

Unmount unmount_with_retries(const fs::path& mount_point, const fs::path& device_node, const Clock& clock) {
  for (int attempt = 1; attempt <= kUnmountAttempts; ++attempt) {
    // Flags 0: neither MNT_DETACH, which hides the mount while its writes are still pending,
    // nor MNT_FORCE, which drops them.
    if (::umount2(mount_point.c_str(), 0) == 0) return Unmount::Done;
    int err = errno;
    if (err == EPERM && !device_node.empty()) {
      // A desktop user may not unmount, but may ask the disk service to, on the same terms.
      switch (platform::udisks_unmount(device_node)) {
        case platform::UdisksAnswer::Done:
          return Unmount::Done;
        case platform::UdisksAnswer::Busy:
          err = EBUSY;
          break;
        case platform::UdisksAnswer::Failed:
          return Unmount::Failed;
        case platform::UdisksAnswer::Refused:
        case platform::UdisksAnswer::Unavailable:
          return Unmount::NotPermitted;
      }
    }
    if (err == EINVAL && !still_mounted(mount_point)) return Unmount::Done;  // someone else unmounted it
    if (err == EPERM) return Unmount::NotPermitted;
    if (err != EBUSY) return Unmount::Failed;
    clock.sleep_for(kUnmountPause, {});
  }
  return Unmount::Busy;
}

// The mounts an eject must undo: every mount of the same filesystem, latest first, since a
// later one may sit inside an earlier one. A filesystem without a device has only its own.
std::vector<fs::path> mounts_to_undo(const EjectTarget& target) {
  std::vector<fs::path> out;
  if (target.device) {
    if (auto mounts = platform::read_mounts(); mounts) {
      for (auto it = mounts->rbegin(); it != mounts->rend(); ++it) {
        bool same = makedev(it->major, it->minor) == *target.device ||
                    (!target.device_node.empty() && fs::path(it->source) == target.device_node);
        if (same && std::find(out.begin(), out.end(), it->mount_point) == out.end()) out.push_back(it->mount_point);
      }
    }
  }
  if (std::find(out.begin(), out.end(), target.mount_point) == out.end()) out.push_back(target.mount_point);
  return out;
}

// Powers the drive off only when nothing on its disk is mounted any more: another partition
// still in use would lose its pending writes with the power.
void power_off_when_unused(const EjectTarget& target) {
  if (!target.device || target.device_node.empty() || target.disk.empty()) return;
  auto mounts = platform::read_mounts();
  if (!mounts) return;
  for (const auto& m : *mounts) {
    auto device = platform::block_device_of(m);
    if (device && device->disk == target.disk) return;
  }
  // The filesystem is already unmounted and safe to pull; a drive the service will not power
  // off (or no service at all, as on a machine without a desktop) changes nothing about that.
  (void)platform::udisks_power_off(target.device_node);
}

}  // namespace

void to_json(Json& j, const DriveInfo& info) {
  j = Json::object();
  j["free"] = info.free;
  j["total"] = info.total;
  j["label"] = info.label ? Json(*info.label) : Json(nullptr);
  j["kind"] = info.kind;
  j["volume"] = info.volume ? Json(*info.volume) : Json(nullptr);
  j["ejectable"] = info.ejectable;
  j["filesystem"] = info.filesystem ? Json(*info.filesystem) : Json(nullptr);
}

Result<DriveInfo> drive_info_blocking(const std::string& path) {
  auto place = locate(path);
  if (!place) return fail(file_error("read the free space of", path, ENOENT));
  struct statvfs vfs {};
  if (::statvfs(place->existing.c_str(), &vfs) != 0) return fail(file_error("read the free space of", path, errno));

  DriveInfo info;
  info.free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  info.total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  info.kind = std::string(kDriveLocal);
  if (place->mount) {
    const platform::MountEntry& mount = *place->mount;
    info.volume = page_text(mount.mount_point.string());
    if (is_network(mount)) {
      info.kind = std::string(kDriveNetwork);
    } else {
      auto device = platform::block_device_of(mount);
      if ((device && device->removable) || platform::marked_removable_for_tests(mount.mount_point)) {
        info.kind = std::string(kDriveRemovable);
      }
      if (device && !device->node.empty()) {
        if (auto label = platform::filesystem_label(device->node)) info.label = page_text(*label);
      }
    }
  }
  info.ejectable = info.kind != kDriveNetwork && target_of(*place).has_value();
  if (auto mark = platform::filesystem_mark(place->existing)) info.filesystem = page_text(platform::filesystem_identity(*mark));
  return info;
}

std::optional<std::string> volume_root(const std::string& path) {
  auto place = locate(path);
  if (!place || !place->mount) return std::nullopt;
  return place->mount->mount_point.string();
}

std::optional<EjectTarget> find_ejectable_device(const std::string& path) {
  auto place = locate(path);
  if (!place) return std::nullopt;
  return target_of(*place);
}

bool job_uses_volume(const std::vector<std::string>& job_paths, const std::string& requested) {
  auto wanted = volume_root(requested);
  if (!wanted) return false;
  return std::any_of(job_paths.begin(), job_paths.end(), [&](const std::string& p) {
    // A cloud destination is no place on a drive; read as a path it would name a folder under
    // the current one and tie the job to whatever drive that is.
    if (has_cloud_prefix(p)) return false;
    auto volume = volume_root(p);
    return volume && *volume == *wanted;
  });
}

Result<void> eject_drive_blocking(const std::string& path, const Clock& clock) {
  std::string name = path;
  if (auto info = drive_info_blocking(path); info && info->label) name = *info->label;

  auto target = find_ejectable_device(path);
  if (!target) return fail(AppError::msg(fmt::format("{} can't be ejected from here.", name)));
  auto failed = [&](std::string_view reason) {
    return fail(AppError::msg(fmt::format("Couldn't eject {}: {}", name, reason)));
  };

  // Written out first, so that a program that keeps the drive busy costs the user nothing
  // but a retry, and the unmount has little left to write.
  int fd = ::open(target->mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed("the system wouldn't open the drive.");
  bool flushed = ::syncfs(fd) == 0;
  // Closed before unmounting: an open folder would itself keep the drive busy.
  ::close(fd);
  if (!flushed) return failed("the system couldn't finish writing to it.");

  for (const fs::path& mount_point : mounts_to_undo(*target)) {
    switch (unmount_with_retries(mount_point, target->device_node, clock)) {
      case Unmount::Done:
        break;
      case Unmount::Busy:
        return fail(AppError::msg(
            fmt::format("Couldn't eject {}: a program is still using it. Close it and try again.", name)));
      case Unmount::NotPermitted:
        return failed("the system doesn't let this program unmount it.");
      case Unmount::Failed:
        return failed("the system couldn't finish writing to it.");
    }
  }
  power_off_when_unused(*target);
  return {};
}

}  // namespace tarnwick
