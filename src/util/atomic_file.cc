#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/file_error.h"
#include "util/random.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

std::string random_name_part() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string hex = random_hex(6);
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    unsigned value = static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    out.push_back(kAlphabet[value % (sizeof kAlphabet - 1)]);
  }
  return out;
}

}  // namespace

Result<void> write_file_atomically_at(int folder_fd, const fs::path& folder, std::string_view name,
                                      std::span<const std::byte> bytes, FileReaders readers) {
  const mode_t mode = readers == FileReaders::owner_only ? 0600 : 0644;
  const fs::path target = folder / name;
  const std::string final_name(name);
  std::string temp;
  int fd = -1;
  // O_EXCL makes the name ours alone; a clash with another writer's name just tries again.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = ".tmp" + random_name_part();
    fd = ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(file_error("create a temporary file in", folder, errno));
  }
  if (fd < 0) return fail(file_error("create a temporary file in", folder, EEXIST));

  auto give_up = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return fail(file_error(what, target, err));
  };
  // The umask can only take bits away; setting the mode outright makes "owner only" exact.
  if (readers == FileReaders::owner_only && ::fchmod(fd, mode) != 0) return give_up("set the permissions of", errno);
  const std::byte* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("flush", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return fail(file_error("close", target, err));
  }
  if (::renameat(folder_fd, temp.c_str(), folder_fd, final_name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return fail(file_error("rename a temporary file to", target, err));
  }
  // The rename lives in the folder; flushing the folder makes it survive a power cut too.
  // The file is already whole under its name, so a failure here is not reported.
  (void)::fsync(folder_fd);
  return {};
}

Result<void> write_file_atomically(const fs::path& target, std::span<const std::byte> bytes, FileReaders readers) {
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(file_error("create a temporary file in", folder, errno));
  auto written = write_file_atomically_at(dir, folder, target.filename().string(), bytes, readers);
  ::close(dir);
  return written;
}

bool is_atomic_temporary_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp";
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  return std::ranges::all_of(name.substr(kPrefix.size()), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::size_t remove_abandoned_temporaries_at(int folder_fd) {
  const int dup = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return 0;
  }
  // The copy of the handle shares its place in the folder with the caller's: an earlier listing
  // through the same handle left it at the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    if (is_atomic_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::size_t remove_abandoned_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_atomic_temporary_name(path.filename().string())) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> write_file_atomically(const fs::path& target, std::string_view text, FileReaders readers) {
  return write_file_atomically(target, std::as_bytes(std::span<const char>(text.data(), text.size())), readers);
}

}  // namespace tarnwick
