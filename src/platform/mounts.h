// The mount table of this process: what is mounted where, which filesystems hold user files,
// and a way to be told when anything is mounted or unmounted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::platform {

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::uint32_t id = 0;
  std::uint32_t parent_id = 0;
  // The device number that files on this filesystem report (st_dev). Filesystems without a
  // device of their own (tmpfs, btrfs subvolumes, network shares) have major 0.
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;                       // the folder of the filesystem mounted here, "/" for all of it
  std::filesystem::path mount_point;      // absolute, as this process sees it
  std::string fs_type;                    // "ext4", "vfat", "fuse.sshfs", ...
  std::string source;                     // "/dev/sdb1", "server:/export", "tmpfs", ...
  bool operator==(const MountEntry&) const = default;
};

// Reads the text of a mountinfo file. The octal escapes the kernel writes for blanks, tabs,
// line breaks and backslashes in paths are decoded. A line without the documented shape is
// skipped rather than guessed at. Pure; never fails.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// This process's mount table in the kernel's order, in which a later entry on the same mount
// point covers an earlier one. Fails only when /proc/self/mountinfo (or the mountinfo file
// given) cannot be read. Safe from several threads.
Result<std::vector<MountEntry>> read_mounts(const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// Kernel-internal filesystems that never hold user files (proc, sysfs, cgroup, devpts, ...),
// and autofs, whose trigger points mount a filesystem (possibly a remote one) when looked
// into. tmpfs, ramfs and overlay hold real files and are not pseudo filesystems.
bool is_pseudo_filesystem(std::string_view fs_type);

// Filesystems whose files live on another machine (nfs, cifs, sshfs, ...). Looking into
// one can block for as long as the network takes, so card detection never does. A FUSE mount
// whose source is a URL counts as well.
bool is_network_filesystem(std::string_view fs_type, std::string_view source = {});

// The entry holding `path` (absolute, with links resolved): the one whose mount point is the
// longest whole-component prefix of it. When `device` is given, entries with that device
// number are preferred, so a mount hidden under a later one on a parent folder is not taken;
// when none has it, the longest prefix wins. Among entries on the same mount point the later
// one wins, as it covers the earlier. Nothing when no entry holds the path.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& mounts, const std::filesystem::path& path,
                                        std::optional<dev_t> device = std::nullopt);

// Whether `prefix` is `path` or one of its ancestors, compared whole component by whole
// component ("/media/a" holds "/media/a/b" but not "/media/ab"). Both must be lexically normal.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The kernel's notice of every change to this process's mount table.
//
// It costs nothing while nothing changes: the thread sleeps in poll(2) until the kernel flags
// the table. Many changes in quick succession may be reported as one.
class MountTableWatch {
 public:
  // Starts watching; changes made after this returns are reported by run(). Fails with a
  // sentence when the table cannot be watched.
  static Result<MountTableWatch> open();

  MountTableWatch(MountTableWatch&& other) noexcept;
  MountTableWatch& operator=(MountTableWatch&& other) noexcept;
  MountTableWatch(const MountTableWatch&) = delete;
  MountTableWatch& operator=(const MountTableWatch&) = delete;
  ~MountTableWatch();

  // Calls `on_change` on this thread after every change, until a stop is requested on `stop`
  // (then returns success promptly) or waiting fails (then returns the error). `on_change`
  // must return quickly: changes that happen while it runs are reported once it returns.
  // One thread at a time.
  Result<void> run(std::stop_token stop, const std::function<void()>& on_change);

 private:
  explicit MountTableWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarnwick::platform
