#include "sources/source_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/owned_fd.h"
#include "util/path_names.h"
#include "util/text.h"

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

namespace {

// "3,191,222". Written front to back into a string of its own: inserting the commas into the
// digits moves the tail once per comma, and left GCC unable to bound the move's length.
std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string time_text(std::int64_t ns) {
  using namespace std::chrono;
  return rfc3339_local(Clock::WallTime(duration_cast<Clock::WallTime::duration>(nanoseconds(ns))));
}

}  // namespace

std::string listed_file_changed_message(std::string_view rel, const ListedFile& listed, const ListedFile& now,
                                        std::string_view not_done) {
  const std::string name = fs::path(rel).filename().string();
  std::string then_and_now;
  if (listed.size != now.size || !listed.modified_ns || !now.modified_ns) {
    then_and_now = fmt::format("{} bytes then, {} now", grouped(listed.size), grouped(now.size));
  } else {
    then_and_now =
        fmt::format("modified {} then, {} now", time_text(*listed.modified_ns), time_text(*now.modified_ns));
  }
  return fmt::format("{} on the card is not the file this job listed ({}), so it was not {}.", name, then_and_now,
                     not_done);
}

Result<HeldSourceFile> open_listed_file(const fs::path& root, std::string_view rel, const ListedFile& listed,
                                        std::string_view not_done) {
  auto held = open_within_source(root, rel);
  if (!held) return held;
  struct stat info {};
  if (::fstat(held->fd(), &info) != 0) return fail(system_error(errno));
  ListedFile now;
  now.size = static_cast<std::uint64_t>(info.st_size);
  // Nanoseconds as the walk counts them; a time beyond what they can count has none, as there.
  std::int64_t ns = 0;
  if (!__builtin_mul_overflow(static_cast<std::int64_t>(info.st_mtim.tv_sec), std::int64_t{1'000'000'000}, &ns) &&
      !__builtin_add_overflow(ns, static_cast<std::int64_t>(info.st_mtim.tv_nsec), &ns)) {
    now.modified_ns = ns;
  }
  const bool same_time = !listed.modified_ns || listed.modified_ns == now.modified_ns;
  if (now.size != listed.size || !same_time) {
    return fail(AppError::msg(listed_file_changed_message(rel, listed, now, not_done)));
  }
  return held;
}

}  // namespace tarnwick
