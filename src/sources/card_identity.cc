#include "sources/card_identity.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "platform/filesystem_identity.h"
#include "platform/mounts.h"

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

std::optional<std::filesystem::path> find_card_elsewhere(const std::filesystem::path& path, std::string_view identity,
                                                         bool whole_volume) {
  namespace fs = std::filesystem;
  if (identity.empty() || !path.is_absolute()) return std::nullopt;
  auto mounts = platform::read_mounts();
  if (!mounts) return std::nullopt;
  // Where the card's mount point may have been, and where the source lies below it: the path
  // itself for a whole volume; for a folder each of its ancestors, nearest first, since a FAT or
  // exFAT folder is known by its volume alone and must not be taken for the volume's root.
  const fs::path normal = path.lexically_normal();
  struct Split {
    fs::path mount_point;  // where the card was mounted
    fs::path below;        // the source below it
  };
  std::vector<Split> splits;
  if (whole_volume) {
    splits.push_back({normal, {}});
  } else {
    fs::path below = normal.filename();
    for (fs::path at = normal.parent_path(); at.has_relative_path(); at = at.parent_path()) {
      splits.push_back({at, below});
      below = at.filename() / below;
    }
  }

  std::optional<fs::path> best;
  std::size_t best_shared = 0;
  const std::string text = normal.string();
  std::set<fs::path> looked;
  for (const auto& m : *mounts) {
    if (platform::is_pseudo_filesystem(m.fs_type) || platform::is_network_filesystem(m.fs_type, m.source)) continue;
    if (!looked.insert(m.mount_point).second) continue;
    for (const Split& split : splits) {
      // A card put back in is mounted beside its old mount point, in the same folder.
      if (m.mount_point == split.mount_point || m.mount_point.parent_path() != split.mount_point.parent_path()) continue;
      const fs::path candidate = split.below.empty() ? m.mount_point : m.mount_point / split.below;
      std::error_code ec;
      if (!fs::is_directory(candidate, ec)) continue;
      auto card = card_identity(candidate);
      // A whole volume is found as a whole volume only; a folder never as one.
      if (!card || card->text != identity || card->capacity.has_value() != whole_volume) continue;
      const std::string other = candidate.string();
      const auto shared = static_cast<std::size_t>(
          std::mismatch(text.begin(), text.end(), other.begin(), other.end()).first - text.begin());
      if (!best || shared > best_shared) {
        best = candidate;
        best_shared = shared;
      }
      break;
    }
  }
  return best;
}

}  // namespace tarnwick
