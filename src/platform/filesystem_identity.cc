#include "platform/filesystem_identity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/block_devices.h"
#include "platform/mounts.h"

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

// The name of the entry of `by_uuid` that points at the block device `device`.
std::optional<std::string> uuid_of_device(dev_t device, const fs::path& by_uuid) {
  DIR* dir = ::opendir(by_uuid.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat node {};
    if (::stat((by_uuid / entry->d_name).c_str(), &node) != 0) continue;
    if (S_ISBLK(node.st_mode) && node.st_rdev == device) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool is_fuse_type(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") || type.starts_with("fuseblk.");
}

// The mount table's entry of a FUSE mark: the one with the mark's device number (the same
// filesystem mounted in several places names the same source everywhere).
std::optional<MountEntry> fuse_mount_of(const FilesystemMark& mark, const fs::path& mountinfo) {
  if (mark.type != kFuseMagic) return std::nullopt;
  auto mounts = read_mounts(mountinfo);
  if (!mounts) return std::nullopt;
  for (auto it = mounts->rbegin(); it != mounts->rend(); ++it) {
    if (makedev(it->major, it->minor) == mark.device && is_fuse_type(it->fs_type)) return *it;
  }
  return std::nullopt;
}

// The filesystem UUID of what a FUSE mount serves, when its source is a block device or a disk
// image: udev's name for the device, else the superblock's.
std::optional<std::string> fuse_source_uuid(const MountEntry& mount, const fs::path& by_uuid) {
  if (!mount.source.starts_with('/')) return std::nullopt;
  struct stat source {};
  if (::stat(mount.source.c_str(), &source) != 0) return std::nullopt;
  if (S_ISBLK(source.st_mode)) {
    if (auto uuid = uuid_of_device(source.st_rdev, by_uuid)) return uuid;
  } else if (!S_ISREG(source.st_mode)) {
    return std::nullopt;
  }
  return superblock_facts(mount.source).uuid;
}

std::string type_part(const FilesystemMark& mark) {
  return fmt::format("type:{:x}", static_cast<std::uint64_t>(mark.type));
}

// The forms of the mark itself, as every version has stored them.
std::string identity_of_mark(const FilesystemMark& mark, const fs::path& by_uuid) {
  const std::string type = type_part(mark);
  // Filesystems without a block device of their own (tmpfs, network shares, btrfs subvolumes)
  // report major 0; no udev entry names them.
  if (major(mark.device) != 0) {
    if (auto uuid = uuid_of_device(mark.device, by_uuid)) return fmt::format("{} uuid:{}", type, *uuid);
  }
  if (mark.fsid != 0) return fmt::format("{} fsid:{:016x}", type, mark.fsid);
  return fmt::format("{} dev:{}:{}", type, major(mark.device), minor(mark.device));
}

}  // namespace

Result<FilesystemMark> filesystem_mark(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(AppError::io(std::strerror(errno)));
  if (!S_ISDIR(info.st_mode)) return fail(AppError::io(std::strerror(ENOTDIR)));
  struct statfs space {};
  if (::statfs(folder.c_str(), &space) != 0) return fail(AppError::io(std::strerror(errno)));
  FilesystemMark mark;
  mark.device = info.st_dev;
  mark.folder_inode = info.st_ino;
  mark.type = static_cast<std::int64_t>(space.f_type);
  std::uint32_t halves[2];
  static_assert(sizeof halves == sizeof space.f_fsid);
  std::memcpy(halves, &space.f_fsid, sizeof halves);
  mark.fsid = (std::uint64_t{halves[0]} << 32) | halves[1];
  return mark;
}

std::string filesystem_identity(const FilesystemMark& mark, const IdentityPlaces& places) {
  // A FUSE mount's st_dev is its source's device number (fuseblk), which changes with the port
  // and the order of plugging, or an anonymous number that changes at every mount; udev names
  // neither by the filesystem's UUID, and no udev runs in some places.
  if (auto mount = fuse_mount_of(mark, places.mountinfo)) {
    if (auto uuid = fuse_source_uuid(*mount, places.by_uuid)) return fmt::format("{} uuid:{}", type_part(mark), *uuid);
  }
  return identity_of_mark(mark, places.by_uuid);
}

bool is_same_filesystem(std::string_view stored, const FilesystemMark& mark, const IdentityPlaces& places) {
  if (stored == filesystem_identity(mark, places)) return true;
  return mark.type == kFuseMagic && stored == identity_of_mark(mark, places.by_uuid);
}

DriveFormat drive_format(const FilesystemMark& mark, const IdentityPlaces& places) {
  switch (static_cast<std::uint32_t>(mark.type)) {
    case 0x4d44:      // MSDOS_SUPER_MAGIC: vfat and msdos
      return DriveFormat::Fat;
    case 0x2011BAB0:  // EXFAT_SUPER_MAGIC
      return DriveFormat::Exfat;
    case 0x7366746e:  // ntfs3
    case 0x5346544e:  // the older ntfs driver
      return DriveFormat::Ntfs;
    default:
      break;
  }
  auto mount = fuse_mount_of(mark, places.mountinfo);
  if (!mount) return DriveFormat::Other;
  auto format_named = [](std::string_view name) {
    if (name == "vfat" || name == "msdos" || name == "fat" || name == "fusefat") return DriveFormat::Fat;
    if (name == "exfat" || name == "exfat-fuse") return DriveFormat::Exfat;
    if (name == "ntfs" || name == "ntfs-3g" || name == "lowntfs-3g" || name == "ntfs3") return DriveFormat::Ntfs;
    return DriveFormat::Other;
  };
  const std::string_view type = mount->fs_type;
  if (auto dot = type.find('.'); dot != std::string_view::npos) {
    if (auto format = format_named(type.substr(dot + 1)); format != DriveFormat::Other) return format;
  }
  if (!mount->source.starts_with('/')) return DriveFormat::Other;
  struct stat source {};
  if (::stat(mount->source.c_str(), &source) != 0 || !(S_ISBLK(source.st_mode) || S_ISREG(source.st_mode))) {
    return DriveFormat::Other;
  }
  auto facts = superblock_facts(mount->source);
  return facts.type ? format_named(*facts.type) : DriveFormat::Other;
}

DriveFormat drive_format_of(const fs::path& folder) {
  auto mark = filesystem_mark(folder);
  return mark ? drive_format(*mark) : DriveFormat::Other;
}

}  // namespace tarnwick::platform
