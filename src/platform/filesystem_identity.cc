#include "platform/filesystem_identity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>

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

std::string filesystem_identity(const FilesystemMark& mark, const fs::path& by_uuid) {
  const std::string type = fmt::format("type:{:x}", static_cast<std::uint64_t>(mark.type));
  // Filesystems without a block device of their own (tmpfs, network shares, btrfs subvolumes)
  // report major 0; no udev entry names them.
  if (major(mark.device) != 0) {
    if (auto uuid = uuid_of_device(mark.device, by_uuid)) return fmt::format("{} uuid:{}", type, *uuid);
  }
  if (mark.fsid != 0) return fmt::format("{} fsid:{:016x}", type, mark.fsid);
  return fmt::format("{} dev:{}:{}", type, major(mark.device), minor(mark.device));
}

}  // namespace tarnwick::platform
