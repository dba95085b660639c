// The sentence of a failed file operation: "Couldn't {what} {path}: {the system's words}".
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace tarnwick {

// `what` is the operation as a verb phrase ("write", "rename the copy of"); `err` is the errno
// value it failed with.
AppError file_error(std::string_view what, const std::filesystem::path& path, int err);

}  // namespace tarnwick
