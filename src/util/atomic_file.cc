#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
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

// How many flushes are asked at once. The disk serves flushes that wait together with one
// journal commit and one cache flush, so a few at once take little longer than one; past about
// eight, a virtual disk got no faster.
constexpr std::size_t kFlushers = 8;

// fsync of each handle, several at once; each one's error number (0: flushed) by its index. A
// folder's EINVAL (a file system with nothing to flush for folders) counts as flushed.
std::vector<int> flush_all(const std::vector<int>& fds) {
  std::vector<int> errors(fds.size(), 0);
  std::atomic<std::size_t> next{0};
  auto flusher = [&] {
    for (std::size_t i; (i = next++) < fds.size();) {
      if (::fsync(fds[i]) != 0 && errno != EINVAL) errors[i] = errno;
    }
  };
  const std::size_t helpers = std::min(kFlushers, fds.size()) - (fds.empty() ? 0 : 1);
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(flusher);
    flusher();
  }
  return errors;
}

// A new temporary file in the folder, for write_file_atomically_at and the batch; -1 with errno.
int create_temporary(int folder_fd, mode_t mode, std::string& temp) {
  int fd = -1;
  // O_EXCL makes the name ours alone; a clash with another writer's name just tries again.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = ".tmp" + random_name_part();
    fd = ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  return fd;
}

// Writes all the bytes; 0 or the error number.
int write_all(int fd, std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void FolderFlushes::note(int folder_fd) {
  if (hold(folder_fd)) return;
  Folder flushed;
  if (::fsync(folder_fd) != 0 && errno != EINVAL) flushed.error = errno;
  folders_.push_back(std::move(flushed));
}

Result<std::size_t> FolderFlushes::hold(int folder_fd) {
  struct stat info {};
  if (::fstat(folder_fd, &info) != 0) return fail(AppError::io(std::strerror(errno), errno));
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const Folder& f = folders_[i];
    if (f.fd.get() >= 0 && f.device == info.st_dev && f.inode == info.st_ino) return i;
  }
  OwnedFd copy(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return fail(AppError::io(std::strerror(errno), errno));
  folders_.push_back({info.st_dev, info.st_ino, std::move(copy), 0});
  return folders_.size() - 1;
}

std::vector<int> FolderFlushes::flush_each() {
  std::vector<int> fds;
  std::vector<std::size_t> at;
  std::vector<int> errors(folders_.size(), 0);
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (folders_[i].fd.get() < 0) {
      errors[i] = folders_[i].error;
      continue;
    }
    fds.push_back(folders_[i].fd.get());
    at.push_back(i);
  }
  const std::vector<int> flushed = flush_all(fds);
  for (std::size_t k = 0; k < at.size(); ++k) errors[at[k]] = flushed[k];
  folders_.clear();
  return errors;
}

int FolderFlushes::flush() {
  for (const int error : flush_each()) {
    if (error != 0) return error;
  }
  return 0;
}

AtomicFileBatch::AtomicFileBatch(Failed failed) : failed_(std::move(failed)) {}

AtomicFileBatch::~AtomicFileBatch() {
  for (const Waiting& w : waiting_) ::unlinkat(folders_.fd(w.folder), w.temp.c_str(), 0);
}

Result<void> AtomicFileBatch::add(int folder_fd, const fs::path& folder, std::string_view name,
                                  std::span<const std::byte> bytes, std::size_t tag) {
  const fs::path target = folder / name;
  auto held = folders_.hold(folder_fd);
  if (!held) return fail(file_error("create a temporary file in", folder, held.error().os_error()));
  const int at = folders_.fd(*held);
  std::string temp;
  OwnedFd fd(create_temporary(at, 0644, temp));
  if (fd.get() < 0) return fail(file_error("create a temporary file in", folder, errno != 0 ? errno : EEXIST));
  if (const int err = write_all(fd.get(), bytes); err != 0) {
    ::unlinkat(at, temp.c_str(), 0);
    return fail(file_error("write", target, err));
  }
  // The writeback starts now, so that by the flush most of the bytes are on their way.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  waiting_.push_back({std::move(fd), *held, target, std::move(temp), std::string(name), tag});
  if (waiting_.size() >= kBatchFiles) finish();
  return {};
}

void AtomicFileBatch::finish() {
  if (waiting_.empty()) return;
  std::vector<int> fds;
  fds.reserve(waiting_.size());
  for (const Waiting& w : waiting_) fds.push_back(w.fd.get());
  const std::vector<int> flushed = flush_all(fds);
  // Only a file whose bytes are on the disk takes its name: a power cut after the rename finds
  // it whole.
  std::vector<bool> renamed(waiting_.size(), false);
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    Waiting& w = waiting_[i];
    const int at = folders_.fd(w.folder);
    int err = flushed[i];
    const char* step = "flush";
    if (err == 0 && ::close(w.fd.release()) != 0) {
      err = errno;
      step = "close";
    }
    if (err == 0 && ::renameat(at, w.temp.c_str(), at, w.name.c_str()) != 0) {
      err = errno;
      step = "rename a temporary file to";
    }
    if (err != 0) {
      ::unlinkat(at, w.temp.c_str(), 0);
      failed_(w.tag, file_error(step, w.target, err));
      continue;
    }
    renamed[i] = true;
  }
  // The renames live in their folders: a file is on the disk under its name once its folder is.
  const std::vector<int> folders = folders_.flush_each();
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    const int err = folders[waiting_[i].folder];
    if (renamed[i] && err != 0) failed_(waiting_[i].tag, file_error("flush the folder of", waiting_[i].target, err));
  }
  waiting_.clear();
}

namespace {

// The steps of write_file_atomically_at around `fill`, which writes the file's bytes to the
// temporary file and gives 0 or the error number, with the step that failed in `what`.
Result<void> fill_atomically_at(int folder_fd, const fs::path& folder, std::string_view name, FileReaders readers,
                                const std::function<int(int fd, std::string_view& what)>& fill) {
  const mode_t mode = readers == FileReaders::owner_only ? 0600 : 0644;
  const fs::path target = folder / name;
  const std::string final_name(name);
  std::string temp;
  const int fd = create_temporary(folder_fd, mode, temp);
  if (fd < 0) return fail(file_error("create a temporary file in", folder, errno));

  auto give_up = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return fail(file_error(what, target, err));
  };
  // The umask can only take bits away; setting the mode outright makes "owner only" exact.
  if (readers == FileReaders::owner_only && ::fchmod(fd, mode) != 0) return give_up("set the permissions of", errno);
  std::string_view what = "write";
  if (const int err = fill(fd, what); err != 0) return give_up(what, err);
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

}  // namespace

Result<void> write_file_atomically_at(int folder_fd, const fs::path& folder, std::string_view name,
                                      std::span<const std::byte> bytes, FileReaders readers) {
  return fill_atomically_at(folder_fd, folder, name, readers,
                            [&](int fd, std::string_view&) { return write_all(fd, bytes); });
}

Result<void> copy_file_atomically(const fs::path& source, const fs::path& target, FileReaders readers) {
  OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(file_error("open", source, errno));
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(file_error("create a temporary file in", folder, errno));
  return fill_atomically_at(dir.get(), folder, target.filename().string(), readers, [&](int fd, std::string_view& what) {
    std::vector<std::byte> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        what = "read the file to copy to";
        return errno;
      }
      if (got == 0) return 0;
      if (const int err = write_all(fd, std::span(buffer.data(), static_cast<std::size_t>(got))); err != 0) return err;
    }
  });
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

namespace {

// remove_abandoned_temporaries_within below the folder held open as `folder_fd`, on `device`.
std::size_t remove_abandoned_temporaries_below(int folder_fd, dev_t device, int levels) {
  std::size_t removed = remove_abandoned_temporaries_at(folder_fd);
  if (levels <= 0) return removed;
  const int dup = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return removed;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return removed;
  }
  ::rewinddir(dir);
  std::vector<std::string> folders;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) folders.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : folders) {
    OwnedFd below(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (below.get() < 0 || ::fstat(below.get(), &info) != 0 || info.st_dev != device) continue;
    removed += remove_abandoned_temporaries_below(below.get(), device, levels - 1);
  }
  return removed;
}

}  // namespace

std::size_t remove_abandoned_temporaries_within(const fs::path& folder, int levels) {
  OwnedFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (held.get() < 0 || ::fstat(held.get(), &info) != 0) return 0;
  return remove_abandoned_temporaries_below(held.get(), info.st_dev, levels);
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
