#include "sources/card_identity.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/filesystem_identity.h"

namespace tarnwick {

Result<CardIdentity> card_identity(const std::filesystem::path& path) {
  auto mark = platform::filesystem_mark(path);
  if (!mark) return fail(mark.error());
  CardIdentity out;
  out.text = platform::filesystem_identity(*mark);
  struct stat parent {};
  const bool volume = ::stat((path / "..").c_str(), &parent) != 0 || parent.st_dev != mark->device ||
                      parent.st_ino == mark->folder_inode;
  if (volume) {
    struct statvfs space {};
    if (::statvfs(path.c_str(), &space) == 0) {
      out.capacity = static_cast<std::uint64_t>(space.f_blocks) * static_cast<std::uint64_t>(space.f_frsize);
    }
    return out;
  }
  const platform::DriveFormat format = platform::drive_format(*mark);
  if (format != platform::DriveFormat::Fat && format != platform::DriveFormat::Exfat) {
    out.text += fmt::format(" folder:{}", static_cast<std::uint64_t>(mark->folder_inode));
  }
  return out;
}

}  // namespace tarnwick
