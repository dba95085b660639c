/*
 * Turns the kernel's mount table into entries that can be searched, and waits for that table to
 * change. Text goes from a file read in full through a line splitter and an unescaper into a list
 * of entries, and a path is then matched against that list to find the mount that holds it. The
 * file system type and source kept in an entry are the texts that the pseudo and network tests
 * judge. The watch keeps its own descriptor on the table and only reports that something changed,
 * so a caller who wants the new entries has to read the table again.
 */
#include "platform/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

// The table as this process sees it: a process in another mount namespace can have different
// mounts.
constexpr const char* kMountInfo = "/proc/self/mountinfo";

// A run of blanks gives no empty field, so field positions stay fixed. The views point into the
// line and must not outlive it.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blank, tab, line feed and backslash in paths as a backslash and three
// octal digits; anything else after a backslash is kept as it is.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For example \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The length test keeps an escape cut
    // short at the end of the text from being read past it.
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // Three octal digits reach 511, more than a byte holds; \400 would be 256, so its backslash
      // is kept and the digits follow as plain text.
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The whole text must be the number: an empty text, "12a" or a value too large for T is refused.
template <class T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<MountEntry> parse_line(std::string_view line) {
  auto fields = split_blanks(line);
  // id, parent, major:minor, root, mount point, options, then optional fields up to "-",
  // then type, source and superblock options.
  if (fields.size() < 10) return std::nullopt;
  // Six fields are fixed and the optional ones may be absent, so the dash is at index 6 at the
  // earliest. Starting there keeps a "-" in an earlier field from being taken for the separator.
  auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
  if (dash == fields.end() || fields.end() - dash < 3) return std::nullopt;

  MountEntry e;
  if (!parse_number(fields[0], e.id) || !parse_number(fields[1], e.parent_id)) return std::nullopt;
  std::string_view dev = fields[2];
  auto colon = dev.find(':');
  if (colon == std::string_view::npos || !parse_number(dev.substr(0, colon), e.major) ||
      !parse_number(dev.substr(colon + 1), e.minor)) {
    return std::nullopt;
  }
  e.root = unescape(fields[3]);
  std::string mount_point = unescape(fields[4]);
  if (mount_point.empty() || mount_point.front() != '/') return std::nullopt;
  // Normalised by text alone, without touching the disk, so a mount that hangs cannot block the
  // parsing.
  e.mount_point = fs::path(mount_point).lexically_normal();
  e.fs_type = unescape(*(dash + 1));
  e.source = unescape(*(dash + 2));
  return e;
}

bool in(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // A line that does not parse is left out and the rest still count, so one odd entry does not
    // lose the table.
    if (auto e = parse_line(text.substr(start, end - start))) entries.push_back(std::move(*e));
    start = end + 1;
  }
  return entries;
}

Result<std::vector<MountEntry>> read_mounts(const fs::path& mountinfo) {
  int fd = ::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io(std::string("Couldn't read the mount table: ") + std::strerror(errno)));
  std::string text;
  std::array<char, 16384> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return fail(AppError::io(std::string("Couldn't read the mount table: ") + std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_mountinfo(text);
}

bool is_pseudo_filesystem(std::string_view fs_type) {
  return in(fs_type, {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs",
                      "tracefs", "mqueue", "bpf", "pstore", "configfs", "fusectl", "binfmt_misc", "hugetlbfs",
                      "autofs", "nsfs", "efivarfs", "rpc_pipefs", "selinuxfs", "nfsd", "devfs"});
}

bool is_network_filesystem(std::string_view fs_type, std::string_view source) {
  if (in(fs_type, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "afs", "ceph", "glusterfs", "lustre",
                   "gpfs", "davfs", "coda", "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.glusterfs",
                   "fuse.gvfsd-fuse", "fuse.curlftpfs", "fuse.davfs2", "fuse.cephfs"})) {
    return true;
  }
  // Other FUSE types count as network ones when their source looks like an address with a scheme.
  return (fs_type == "fuse" || fs_type.starts_with("fuse.")) && source.find("://") != std::string_view::npos;
}

// Compares whole components, not characters: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab". Neither
// path is normalised here, so ".." is matched as an ordinary name.
bool path_within(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // A trailing separator leaves an empty last component; it holds whatever the rest holds.
    if (q->empty() && std::next(q) == prefix.end()) return true;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& mounts, const fs::path& path,
                                        std::optional<dev_t> device) {
  auto best = [&](bool match_device) -> const MountEntry* {
    const MountEntry* found = nullptr;
    std::size_t found_depth = 0;
    for (const MountEntry& m : mounts) {
      if (match_device && makedev(m.major, m.minor) != *device) continue;
      if (!path_within(path, m.mount_point)) continue;
      // The deepest mount point wins: for "/mnt/usb/x", "/" has depth 1 and "/mnt/usb" depth 3, so
      // the latter is chosen.
      std::size_t depth = static_cast<std::size_t>(std::distance(m.mount_point.begin(), m.mount_point.end()));
      // ">=": a later entry on the same mount point covers the earlier one.
      if (found == nullptr || depth >= found_depth) {
        found = &m;
        found_depth = depth;
      }
    }
    return found;
  };
  const MountEntry* found = device ? best(true) : nullptr;
  // When no entry with the given device number holds the path, the path alone decides, so the
  // entry returned may carry another device number.
  if (found == nullptr) found = best(false);
  if (found == nullptr) return std::nullopt;
  return *found;
}

Result<MountTableWatch> MountTableWatch::open() {
  int fd = ::open(kMountInfo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io(std::string("Couldn't watch the mount table: ") + std::strerror(errno)));
  return MountTableWatch(fd);
}

// The source is left with -1, so just one object closes the descriptor, and run() on the emptied
// one fails instead of polling.
MountTableWatch::MountTableWatch(MountTableWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MountTableWatch& MountTableWatch::operator=(MountTableWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MountTableWatch::~MountTableWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Blocks the calling thread and calls on_change on it. A requested stop ends it with success; a
// failed poll ends it with an error.
Result<void> MountTableWatch::run(std::stop_token stop, const std::function<void()>& on_change) {
  if (fd_ < 0) return fail(AppError::io("Couldn't watch the mount table: it is not open."));
  // The stop request reaches poll(2) through an eventfd, so the thread sleeps with no time-out
  // and still ends at once when asked.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(AppError::io(std::string("Couldn't watch the mount table: ") + std::strerror(errno)));
  Result<void> result;
  {
    // The inner block ends this callback's life before the eventfd is closed. Its destructor waits
    // for a call running on another thread, so the write cannot land on a closed or reused
    // descriptor.
    std::stop_callback on_stop(stop, [wake] {
      std::uint64_t one = 1;
      // Only fails when the counter would overflow, which a stop that is requested once cannot cause.
      (void)!::write(wake, &one, sizeof one);
    });
    // The kernel flags the mountinfo file with POLLPRI | POLLERR when the table has changed
    // since the file was opened or last polled; each poll that sees the flag takes it down.
    std::array<pollfd, 2> fds{pollfd{fd_, POLLPRI, 0}, pollfd{wake, POLLIN, 0}};
    while (!stop.stop_requested()) {
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = fail(AppError::io(std::string("Couldn't watch the mount table: ") + std::strerror(errno)));
        break;
      }
      // Looked at before the table, so a change that arrives together with the stop is not
      // reported.
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & (POLLPRI | POLLERR)) != 0) on_change();
      if ((fds[0].revents & POLLNVAL) != 0) {
        result = fail(AppError::io("Couldn't watch the mount table: the watch was closed."));
        break;
      }
    }
  }
  ::close(wake);
  return result;
}

}  // namespace tarnwick::platform
