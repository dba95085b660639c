/*
 * Reads one folder and gathers its subfolders, its parent and the mounted drives into a listing
 * that to_json turns into JSON. list_folder checks and normalises the path, tests what is there,
 * reads and sorts the names, and looks up the drives last. An error while reading discards the
 * whole listing, while an unreadable mount table only leaves the drives empty.
 */
#include "platform/folder_browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/path_names.h"
#include "util/text.h"

namespace tarnwick::platform {
namespace fs = std::filesystem;

void to_json(Json& j, const FolderListing& listing) {
  j = Json::object();
  j["path"] = listing.path;
  j["parent"] = listing.parent ? Json(*listing.parent) : Json(nullptr);
  j["folders"] = listing.folders;
  j["unreadableNames"] = listing.unreadable_names;
  j["drives"] = listing.drives;
}

std::vector<std::string> drive_mount_points(const std::vector<MountEntry>& mounts) {
  static const fs::path kDriveRoots[] = {"/media", "/run/media", "/mnt"};
  std::vector<std::string> drives;
  for (const MountEntry& mount : mounts) {
    if (is_pseudo_filesystem(mount.fs_type)) continue;
    const fs::path point = mount.mount_point.lexically_normal();
    const bool beneath = std::ranges::any_of(kDriveRoots, [&](const fs::path& root) {
      return point != root && path_within(point, root);
    });
    if (!beneath || !is_valid_utf8(point.string())) continue;
    drives.push_back(point.string());
  }
  std::ranges::sort(drives);
  // unique drops only neighbours, so the sort must come first; two mounts stacked on one point
  // then give one entry.
  drives.erase(std::unique(drives.begin(), drives.end()), drives.end());
  return drives;
}

Result<FolderListing> list_folder(std::string_view path) {
  if (auto local = check_local_path(path); !local) return fail(local.error());
  FolderListing listing;
  fs::path folder = fs::path(path).lexically_normal();
  // Without this, the parent of "/a/b/" would come out as "/a/b", the folder itself.
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();  // "/a/b/" -> "/a/b"
  listing.path = folder.string();
  if (folder != folder.root_path()) listing.parent = folder.parent_path().string();

  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  // Tested before `ec`, which a missing folder sets too; other lookup errors are left to the
  // iterator below.
  if (status.type() == fs::file_type::not_found)
    return fail(AppError::io(fmt::format("The folder {} does not exist.", listing.path)));
  if (!ec && status.type() != fs::file_type::directory)
    return fail(AppError::io(fmt::format("{} is not a folder.", listing.path)));
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(AppError::io(fmt::format("Tarnwick can't read the folder {}.", listing.path)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(fmt::format("Tarnwick can't read the folder {}.", listing.path)));
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    // A separate error code keeps one entry's failed lookup from ending the whole reading.
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;  // follows links; a broken link is no folder
    if (!is_valid_utf8(name)) {
      ++listing.unreadable_names;
      continue;
    }
    listing.folders.push_back(name);
  }
  // A failed increment turns the iterator into the end one and the loop just stops; without this
  // check a half-read folder would pass for a whole one.
  if (ec) return fail(AppError::io(fmt::format("Tarnwick can't read the folder {}.", listing.path)));
  // In the order a person reads a list of names: case aside first, bytes only to break ties.
  std::ranges::sort(listing.folders, [](const std::string& a, const std::string& b) {
    const std::string la = ascii_lower(a), lb = ascii_lower(b);
    return la != lb ? la < lb : a < b;
  });
  if (auto mounts = read_mounts()) listing.drives = drive_mount_points(*mounts);
  return listing;
}

}  // namespace tarnwick::platform
