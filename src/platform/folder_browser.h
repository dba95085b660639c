// What the page's own folder chooser shows, for a door whose browser cannot name a local folder:
// the subfolders of one folder and the drives mounted on this computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::platform {

struct FolderListing {
  std::string path;                   // absolute and lexically normal, without a trailing "/"
  std::optional<std::string> parent;  // none for "/"
  // The subfolders (links to folders too) by name, sorted with case aside. Hidden ones (a leading ".") are left
  // out, and so are names that are not UTF-8: the page could not send them back unchanged.
  std::vector<std::string> folders;
  std::size_t unreadable_names = 0;   // how many subfolders were left out for their names
  std::vector<std::string> drives;    // mount points of the mounted drives, sorted
};
// {"path", "parent", "folders", "unreadableNames", "drives"}, in that order.
void to_json(Json& j, const FolderListing& listing);

// The mount points a person would call drives: filesystems mounted beneath /media, /run/media
// or /mnt (not those folders themselves), pseudo filesystems left out, each once, sorted. Mount
// points that are not UTF-8 are left out. Pure; never fails.
std::vector<std::string> drive_mount_points(const std::vector<MountEntry>& mounts);

// Lists `path`, which must be a full local path (check_local_path). Fails with one sentence when
// the path does not exist, is not a folder, or cannot be read. Blocking: reads the folder and,
// for each entry that is not plainly a folder or a file, follows it. The drives come from this
// process's mount table (none when it cannot be read).
Result<FolderListing> list_folder(std::string_view path);

}  // namespace tarnwick::platform
