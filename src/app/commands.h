// The application's command table: every command the page can call, with its mode and keys.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> app_commands();

// True when the path names an existing folder, links followed; false for an empty path and for
// anything else, including a path that cannot be read. Fails only for a path that is not a
// full local path (check_local_path), which no folder could be.
Result<bool> is_folder(std::string path);

}  // namespace tarnwick
