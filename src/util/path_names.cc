#include "util/path_names.h"

#include <fmt/format.h>

namespace tarnwick {

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  // Splitting on every "/" turns a leading "/" and a doubled or trailing "/" into empty
  // components, which is_plain_name refuses.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (!is_plain_name(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_local_path(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos;
}

Result<void> check_local_path(std::string_view path) {
  if (path.empty()) return fail(AppError::msg("No path was given."));
  if (path.find('\0') != std::string_view::npos) return fail(AppError::msg("A path cannot contain a NUL character."));
  if (!path.starts_with('/')) return fail(AppError::msg(fmt::format("\"{}\" is not a full path; a path starts at /.", path)));
  return {};
}

}  // namespace tarnwick
