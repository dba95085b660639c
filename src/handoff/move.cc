#include "handoff/move.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "util/text.h"
#include "xmp/handoff_sidecar.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

// A rename that never replaces what is at the target: a file that appeared there after the
// plan looked would otherwise be lost. File systems without the no-replace flag get a look
// followed by a plain rename, which leaves only that short window open.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return {err, std::generic_category()};
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found && !ec) {
    return std::make_error_code(std::errc::file_exists);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::error_code move_sidecar_along(const fs::path& from_photo, const fs::path& to_photo) {
  const fs::path from = sidecar_path(from_photo);
  const fs::path to = sidecar_path(to_photo);
  if (!exists_no_follow(from) || exists_no_follow(to)) return {};
  return rename_no_replace(from, to);
}

MoveOutcome move_with_sidecar(const fs::path& from, const fs::path& to, bool sidecar) {
  MoveOutcome out;
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), out.photo);
    if (out.photo) return out;
  }
  out.photo = rename_no_replace(from, to);
  if (out.photo || !sidecar) return out;
  out.sidecar = move_sidecar_along(from, to);
  return out;
}

std::string sort_group_key(std::string_view rel_path) {
  const std::size_t slash = rel_path.find_last_of('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return unicode_lower(parent) + "/" + unicode_lower(stem);
}

}  // namespace tarnwick::handoff
