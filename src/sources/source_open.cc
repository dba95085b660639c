#include "sources/source_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/owned_fd.h"
#include "util/path_names.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

using Fd = OwnedFd;

AppError system_error(int err) { return AppError::io(std::strerror(err)); }
AppError outside() { return AppError::io(std::string(kLeadsOutsideSource)); }

std::string canonical(const std::string& path, int& err) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    err = errno;
    return {};
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The kernel's own resolution beneath the root: -1 with errno when it refuses or is missing.
int open_beneath(int root_fd, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

// The path resolved in user space, checked against the root's canonical path, then opened one
// component at a time with no link followed: anything changed since the resolution fails.
Result<int> open_by_canonical_path(const fs::path& root, int root_fd, const std::string& rel) {
  int err = 0;
  const std::string base = canonical(root.string(), err);
  if (base.empty()) return fail(system_error(err));
  const std::string target = canonical(fmt::format("{}/{}", base, rel), err);
  if (target.empty()) return fail(system_error(err));
  std::string_view below;
  if (base == "/") {
    below = std::string_view(target).substr(1);
  } else {
    if (target.size() <= base.size() + 1 || !target.starts_with(base) || target[base.size()] != '/') return fail(outside());
    below = std::string_view(target).substr(base.size() + 1);
  }
  if (below.empty()) return fail(AppError::io(std::string(kNotARegularFile)));

  Fd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return fail(system_error(errno));
  for (;;) {
    const std::size_t slash = below.find('/');
    const std::string name(below.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    const int fd = ::openat(dir.get(), name.c_str(), flags);
    if (fd < 0) {
      // A folder on the way became a link (or something else) after the resolution.
      if (errno == ELOOP || errno == ENOTDIR) return fail(outside());
      return fail(system_error(errno));
    }
    dir.reset(fd);
    if (last) break;
    below.remove_prefix(slash + 1);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(system_error(errno));
  if (S_ISLNK(st.st_mode)) return fail(outside());  // the file itself became a link
  return dir.release();
}

}  // namespace

HeldSourceFile::HeldSourceFile(int fd) : fd_(fd) {}
HeldSourceFile::HeldSourceFile(HeldSourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
HeldSourceFile& HeldSourceFile::operator=(HeldSourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
HeldSourceFile::~HeldSourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path HeldSourceFile::path() const { return fs::path(fmt::format("/proc/self/fd/{}", fd_)); }

Result<HeldSourceFile> open_within_source(const fs::path& root, std::string_view rel) {
  // Every stored path is a plain relative path; anything else ("..", an absolute path) is not a
  // way to a file of this source.
  if (!is_safe_relative_path(rel)) return fail(outside());
  const std::string path(rel);
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return fail(system_error(errno));

  Fd file(open_beneath(root_fd.get(), path));
  if (file.get() < 0) {
    // ENOSYS: a kernel before openat2; EPERM: a sandbox that filters it; EXDEV: an absolute link
    // or a way out of the root, which the resolution below tells apart.
    if (errno != ENOSYS && errno != EPERM && errno != EXDEV && errno != E2BIG && errno != EINVAL && errno != ELOOP) {
      return fail(system_error(errno));
    }
    auto opened = open_by_canonical_path(root, root_fd.get(), path);
    if (!opened) return fail(opened.error());
    file.reset(*opened);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io(std::string(kNotARegularFile)));
  return HeldSourceFile(file.release());
}

}  // namespace tarnwick
