// Where the application keeps its files on this computer.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace tarnwick::platform {

// Names the application's folder inside both the data and the cache folder.
inline constexpr std::string_view kAppIdentifier = "com.plumeris.ingest";

// The application's data folder: $XDG_DATA_HOME/com.plumeris.ingest, or
// $HOME/.local/share/com.plumeris.ingest when XDG_DATA_HOME is unset or not absolute.
// Fails with a sentence when neither variable gives an absolute folder. Does not create it.
Result<std::filesystem::path> app_data_dir();

// The user's own data folder, where other programs look for what this one leaves them (the
// Lightroom hand-off requests): $XDG_DATA_HOME, or $HOME/.local/share. Same rules as
// app_data_dir. Does not create it.
Result<std::filesystem::path> user_data_dir();

// The application's cache folder: $XDG_CACHE_HOME/com.plumeris.ingest, or
// $HOME/.cache/com.plumeris.ingest. Same rules as app_data_dir.
Result<std::filesystem::path> app_cache_dir();

// Makes `folder` its owner's alone: creates it, and each missing folder above it, with mode 0700
// (the XDG rule for the folders it names), and closes an existing one that lets others in, as an
// earlier version's folder made under the umask does: first every folder and file in it, without
// following links, loses its group and other permissions, then the folder itself becomes 0700,
// last, so that a start cut short closes the rest next time. Nothing of what is in a 0700 folder
// can be reached by another user, whatever its own mode. Permissions a filesystem cannot keep
// are left as they are. Fails with a sentence naming the folder when it cannot be made or is not
// a folder. Not for folders several processes make at once.
Result<void> keep_private(const std::filesystem::path& folder);

// The folder of the running executable, when /proc can tell.
std::optional<std::filesystem::path> executable_dir();

// The folder holding the files installed beside the program (the "llama" folder, the ONNX
// Runtime library). Installed and development builds both keep them next to the executable.
std::optional<std::filesystem::path> resource_dir();

}  // namespace tarnwick::platform
