/*
 * Turns an errno value into an Io error whose text ends with strerror's description.
 */
#include "util/file_error.h"

#include <fmt/format.h>

#include <cstring>

namespace tarnwick {

AppError file_error(std::string_view what, const std::filesystem::path& path, int err) {
  return AppError::io(fmt::format("Couldn't {} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace tarnwick
