// The application's command table: every command the page can call, with its mode and keys.
#pragma once

#include <span>

#include "app/dispatcher.h"
#include "platform/folder_browser.h"

namespace tarnwick {

std::span<const CommandSpec> app_commands();

// True when the path names an existing folder, links followed; false for an empty path and for
// anything else, including a path that cannot be read. Fails only for a path that is not a
// full local path (check_local_path), which no folder could be.
Result<bool> is_folder(std::string path);

// The folder chooser the page draws itself where its browser cannot name a local folder: the
// subfolders of `path` and the mounted drives (platform::list_folder). An empty path stands for
// the home folder, where the chooser starts.
Result<platform::FolderListing> list_folders(std::string path);

}  // namespace tarnwick
