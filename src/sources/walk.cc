#include "sources/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>


namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// File systems that show the kernel's state as files. Nothing on them is a photographer's
// file, and reading some of their "files" blocks, never ends or changes the system.
constexpr std::array<unsigned long, 20> kPseudoMagics{
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,     DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC,      TRACEFS_MAGIC,   SECURITYFS_MAGIC,   0x62656570 /* configfs */,
    BPF_FS_MAGIC,       PSTOREFS_MAGIC,  EFIVARFS_MAGIC,     0x19800202 /* mqueue */,
    HUGETLBFS_MAGIC,    0x65735543 /* fusectl */,            BINFMTFS_MAGIC,
    SELINUX_MAGIC,      SMACK_MAGIC,     NSFS_MAGIC,         0x73727279 /* rpc_pipefs */,
};

// The device numbers of devtmpfs mounts, which report tmpfs's magic and so are told apart
// only by the mount table.
bool is_devtmpfs(dev_t dev) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // "36 35 0:5 /dev /dev rw - devtmpfs udev rw": the third field is major:minor, the type
    // follows the " - " separator.
    std::istringstream fields(line);
    std::string id, parent, numbers;
    fields >> id >> parent >> numbers;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
    if (makedev(major_number, minor_number) != dev) continue;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    if (type == "devtmpfs") return true;
  }
  return false;
}

bool is_pseudo_file_system(const struct statfs& st, dev_t dev) {
  const auto magic = static_cast<unsigned long>(st.f_type);
  if (std::ranges::find(kPseudoMagics, magic) != kPseudoMagics.end()) return true;
  return magic == TMPFS_MAGIC && is_devtmpfs(dev);
}

std::optional<FileTime> modification_time(const struct stat& st) {
  // Times too far from 1970 for the clock's nanosecond count are unknown, not wrapped.
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000000000}, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &nanos)) {
    return std::nullopt;
  }
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::nanoseconds(nanos)));
}

AppError root_error(const fs::path& root, int err) {
  return AppError::io(fmt::format("Couldn't read {}: {}", root.string(), std::strerror(err)));
}

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
  std::size_t operator()(const FolderId& id) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

// A folder still to list: its path below the root ("" for the root) and its device.
struct Pending {
  std::string rel;
  dev_t dev;
};

class Walk {
 public:
  Walk(std::string root, int root_fd, dev_t root_dev) : root_(std::move(root)), root_fd_(root_fd) {
    pseudo_.emplace(root_dev, false);
  }

  // Lists one folder; what it finds goes onto the stack and into the result. Gives 0, or the
  // error that kept the folder from being listed to its end. A listing cut short still keeps
  // what it found, but the folder counts as unreadable: the files after the fault would
  // otherwise be missing without a word.
  int list(const Pending& folder, std::vector<Pending>& stack) {
    const int fd = folder.rel.empty() ? ::dup(root_fd_)
                                      : ::openat(root_fd_, folder.rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    int error = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      take(folder, ::dirfd(dir), *entry, stack);
    }
    ::closedir(dir);
    return error;
  }

  SourceWalk result;

 private:
  void take(const Pending& folder, int dir_fd, const dirent& entry, std::vector<Pending>& stack) {
    const std::string_view name(entry.d_name);
    if (name.starts_with('.') || name == "$RECYCLE.BIN" || name == "System Volume Information") return;
    // Pipes, sockets and devices are never opened: reading one blocks or never ends.
    switch (entry.d_type) {
      case DT_FIFO: case DT_SOCK: case DT_CHR: case DT_BLK: return;
      default: break;
    }
    bool is_link = entry.d_type == DT_LNK;
    struct stat st {};
    if (entry.d_type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      is_link = S_ISLNK(st.st_mode);
    }
    if (::fstatat(dir_fd, entry.d_name, &st, 0) != 0) return;  // a broken link, a vanished entry
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !S_ISREG(st.st_mode)) return;

    // The name's bytes are kept as they are, UTF-8 or not: a name changed to fit text would send
    // the copy to another file or to none.
    std::string rel = folder.rel.empty() ? std::string(name) : fmt::format("{}/{}", folder.rel, name);
    if (is_link && !leads_inside_root(rel)) {
      result.skipped.push_back(
          SkippedEntry{std::move(rel), std::string(is_folder ? kLinkToFolderOutside : kLinkToFileOutside)});
      return;
    }
    // An entry on another device than its folder is a mount point or a link's target elsewhere.
    if (st.st_dev != folder.dev && is_pseudo(st.st_dev, rel)) return;

    if (is_folder) {
      // A folder reached a second time (a link back up the tree, a bind mount) is listed once.
      if (taken_.insert(FolderId{st.st_dev, st.st_ino}).second) stack.push_back(Pending{std::move(rel), st.st_dev});
      return;
    }
    result.files.push_back(SourceFile{std::move(rel), static_cast<std::uint64_t>(st.st_size), modification_time(st)});
  }

  // Whether the link at `rel` resolves, through every link on the way, to the root or below it.
  // A target that cannot be resolved is not followed either.
  bool leads_inside_root(const std::string& rel) const {
    if (root_.empty()) return true;  // the root is "/": every target lies below it
    const std::string path = fmt::format("{}/{}", root_, rel);
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    const std::string_view target(resolved);
    const bool inside =
        target == root_ || (target.size() > root_.size() && target.starts_with(root_) && target[root_.size()] == '/');
    std::free(resolved);
    return inside;
  }

  bool is_pseudo(dev_t dev, const std::string& rel) {
    if (auto it = pseudo_.find(dev); it != pseudo_.end()) return it->second;
    struct statfs st {};
    const std::string path = fmt::format("{}/{}", root_, rel);
    // A file system that cannot even be asked its type is not entered.
    const bool pseudo = ::statfs(path.c_str(), &st) != 0 || is_pseudo_file_system(st, dev);
    pseudo_.emplace(dev, pseudo);
    return pseudo;
  }

 public:
  void take_root(FolderId id) { taken_.insert(id); }

 private:
  const std::string root_;
  const int root_fd_;
  std::unordered_set<FolderId, FolderIdHash> taken_;
  std::unordered_map<dev_t, bool> pseudo_;
};

}  // namespace

Result<SourceWalk> walk_source(const fs::path& root) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) return fail(root_error(root, errno));
  std::string canonical(resolved);
  std::free(resolved);

  const int root_fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return fail(root_error(root, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{root_fd};

  struct stat st {};
  if (::fstat(root_fd, &st) != 0) return fail(root_error(root, errno));
  struct statfs fs_st {};
  if (::fstatfs(root_fd, &fs_st) != 0) return fail(root_error(root, errno));
  if (is_pseudo_file_system(fs_st, st.st_dev)) {
    return fail(AppError::io(fmt::format("Couldn't read {}: it shows the system's state, not files", root.string())));
  }

  Walk walk(canonical == "/" ? std::string() : canonical, root_fd, st.st_dev);
  walk.take_root(FolderId{st.st_dev, st.st_ino});
  std::vector<Pending> stack{Pending{std::string(), st.st_dev}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    if (const int error = walk.list(folder, stack); error != 0) {
      if (folder.rel.empty()) return fail(root_error(root, error));
      walk.result.unreadable.push_back(folder.rel);
    }
  }

  SourceWalk out = std::move(walk.result);
  std::ranges::stable_sort(out.files, {}, &SourceFile::rel);
  std::ranges::stable_sort(out.unreadable);
  std::ranges::stable_sort(out.skipped, {}, &SkippedEntry::rel);
  return out;
}

}  // namespace tarnwick
