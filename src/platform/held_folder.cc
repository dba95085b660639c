#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

AppError system_error(int err) { return AppError::io(std::strerror(err), err); }

AppError link_on_the_way(const fs::path& below) {
  return AppError::io(fmt::format("{} {}", kLinkOnTheWay, below.string()), ELOOP);
}

AppError mount_on_the_way(const fs::path& below) {
  return AppError::io(fmt::format("{} {}", kMountOnTheWay, below.string()), EXDEV);
}

struct Where {
  unsigned long long mount_id = 0;
  unsigned long long device = 0;
};

// The mount and the device of the folder held as `fd` (O_PATH will do).
Result<Where> where_is(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) {
    return fail(system_error(errno));
  }
  Where where;
  if (info.stx_mask & STATX_MNT_ID) where.mount_id = info.stx_mnt_id;
  where.device = ::makedev(info.stx_dev_major, info.stx_dev_minor);
  return where;
}

// The folder `name` in the folder held as `at`, never through a link: with O_PATH only passed
// through, else opened for reading. A link in the name's place fails with ELOOP or ENOTDIR
// (O_NOFOLLOW with O_DIRECTORY), and so does anything that is not a folder; neither is followed.
int open_folder_at(int at, const std::string& name, bool pass_only) {
  const int access = pass_only ? O_PATH : O_RDONLY;
  return ::openat(at, name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The error of an open of `name` in `at` that failed with `err`: a link there is named as one.
AppError open_error(int at, const std::string& name, int err, const fs::path& shown) {
  struct stat there {};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(there.st_mode)) {
    return link_on_the_way(shown);
  }
  return system_error(err);
}

}  // namespace

HeldFolder::HeldFolder(OwnedFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view folder_on_the_way(std::string_view text) {
  for (std::string_view prefix : {kLinkOnTheWay, kMountOnTheWay}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  while (text.starts_with(' ')) text.remove_prefix(1);
  return text;
}

Result<HeldFolder> HeldFolder::open_root(const fs::path& root) {
  OwnedFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error(errno));
  return chosen(std::move(fd), root);
}

Result<HeldFolder> HeldFolder::chosen(OwnedFd fd, fs::path shown) {
  auto where = where_is(fd.get());
  if (!where) return fail(where.error());
  HeldFolder held(std::move(fd), std::move(shown));
  held.mount_id_ = where->mount_id;
  held.device_ = where->device;
  return held;
}

Result<HeldFolder> HeldFolder::open_chosen(const fs::path& shown, const fs::path& resolved) {
  if (resolved.empty() || !resolved.is_absolute()) return open_root(shown);
  std::vector<std::string> parts;
  for (const fs::path& part : resolved.lexically_normal().relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (!is_plain_file_name(name)) return fail(system_error(EINVAL));
    parts.push_back(name);
  }
  OwnedFd at(::open("/", (parts.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return fail(system_error(errno));
  fs::path walked = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    walked /= parts[i];
    const bool above_root = i + 1 < parts.size();
    const int next = open_folder_at(at.get(), parts[i], above_root);
    if (next < 0) return fail(open_error(at.get(), parts[i], errno, walked));
    at.reset(next);
  }
  return chosen(std::move(at), shown);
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
    int next = open_folder_at(at.get(), name, false);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(system_error(errno));
      // The new entry lives in the folder it was made in.
      if (::fsync(at.get()) != 0 && errno != EINVAL) return fail(system_error(errno));
      next = open_folder_at(at.get(), name, false);
    }
    if (next < 0) return fail(open_error(at.get(), name, errno, below));
    OwnedFd opened(next);
    // Another mount here (a bind mount, a user's FUSE mount, another drive): nothing below it is
    // on the chosen drive. Where statx tells no mount, the device tells most of them.
    auto where = where_is(opened.get());
    if (!where) return fail(where.error());
    const bool same = where->mount_id != 0 && mount_id_ != 0 ? where->mount_id == mount_id_ : where->device == device_;
    if (!same) return fail(mount_on_the_way(below));
    at = std::move(opened);
  }
  HeldFolder held(std::move(at), std::move(path));
  held.mount_id_ = mount_id_;
  held.device_ = device_;
  return held;
}

Result<void> HeldFolder::sync() const {
  // EINVAL: a file system that has nothing to flush for folders.
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) return fail(system_error(errno));
  return {};
}

}  // namespace tarnwick::platform
