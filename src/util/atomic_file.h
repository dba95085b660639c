// Writing a file the user keeps (a sidecar, a preview) so that it is never torn: the bytes go
// to a temporary file in the same folder, are flushed to the disk, and the temporary file is
// renamed over the final name.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "util/error.h"

namespace tarnwick {

// Writes the bytes under a temporary name (".tmp" and 6 random letters and digits) in the
// target's folder, flushes them, and renames the file over the target, replacing it. On any
// failure the temporary file is removed, the target is left as it was, and the error names the
// step. Creates no folders. Safe from several threads (each call has its own temporary name).
Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::byte> bytes);
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view text);

}  // namespace tarnwick
