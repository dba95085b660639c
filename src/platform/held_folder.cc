#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

AppError system_error(int err) { return AppError::io(std::strerror(err), err); }

AppError link_on_the_way(const fs::path& below) {
  return AppError::io(fmt::format("{} {}", kLinkOnTheWay, below.string()), ELOOP);
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<HeldFolder> HeldFolder::open_root(const fs::path& root) {
  OwnedFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error(errno));
  return HeldFolder(std::move(fd), root);
}

Result<HeldFolder> HeldFolder::open_below(const fs::path& rel, bool make) const {
  OwnedFd at(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return fail(system_error(errno));
  fs::path path = path_;
  fs::path below;
  for (const fs::path& part : rel.lexically_normal()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (!is_plain_file_name(name)) return fail(link_on_the_way(below / name));
    below /= name;
    path /= name;
    // O_NOFOLLOW with O_DIRECTORY: a link in the part's place fails (ELOOP), and so does anything
    // that is not a folder (ENOTDIR); neither is followed.
    int next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(system_error(errno));
      // The new entry lives in the folder it was made in.
      if (::fsync(at.get()) != 0 && errno != EINVAL) return fail(system_error(errno));
      next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int err = errno;
      struct stat there {};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(there.st_mode)) {
        return fail(link_on_the_way(below));
      }
      return fail(system_error(err));
    }
    at.reset(next);
  }
  return HeldFolder(std::move(at), std::move(path));
}

Result<void> HeldFolder::sync() const {
  // EINVAL: a file system that has nothing to flush for folders.
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) return fail(system_error(errno));
  return {};
}

}  // namespace tarnwick::platform
