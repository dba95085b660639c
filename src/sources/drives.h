// Drives: what the window shows about the drive behind a path (space, name, kind, whether it
// can be ejected), and the safe eject itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

inline constexpr std::string_view kDriveRemovable = "removable";
inline constexpr std::string_view kDriveLocal = "local";
inline constexpr std::string_view kDriveNetwork = "network";

struct DriveInfo {
  std::uint64_t free = 0;            // bytes this user may still write
  std::uint64_t total = 0;
  std::optional<std::string> label;  // the filesystem's name; none when it has none
  std::string kind;                  // kDriveRemovable, kDriveLocal or kDriveNetwork
  std::optional<std::string> volume; // the mount point that holds the path
  bool ejectable = false;
  // The identity of the filesystem that holds the path (platform::filesystem_identity), the same
  // text a job stores for its destination: two folders with the same one are on one drive, and
  // one dead drive takes both. None when the path's nearest existing ancestor is no folder.
  std::optional<std::string> filesystem;
  bool operator==(const DriveInfo&) const = default;
};
// {"free", "total", "label", "kind", "volume", "ejectable", "filesystem"} in that order; absent
// values are null.
void to_json(Json& j, const DriveInfo& info);

// The drive details of any path, which need not exist yet: the details are those of the drive
// that holds its nearest existing ancestor. Fails, with the system's reason, only when the
// free space cannot be read (an empty path, say). Blocking; safe from several threads.
Result<DriveInfo> drive_info_blocking(const std::string& path);

// The mount point of the volume that holds `path` (or its nearest existing ancestor), links
// resolved. Nothing when it cannot be told (an empty path, an unreadable mount table).
// Blocking; safe from several threads.
std::optional<std::string> volume_root(const std::string& path);

// What an eject of the drive acts on.
struct EjectTarget {
  std::filesystem::path mount_point;
  // The filesystem's block device, when it has one; the device number of every other mount
  // of the same filesystem, and the device to power off.
  std::optional<dev_t> device;
  std::filesystem::path device_node;  // "/dev/sdb1"; empty when unknown
  std::filesystem::path disk;         // the disk's sysfs folder; empty without a device
};

// The eject target of the drive holding `path`, or nothing when the application may not eject
// it: a network share, the system's own disk (the one holding "/" and everything beneath it),
// a filesystem without a block device, or a disk that neither takes removable media nor hangs
// on a USB, MMC/SD or FireWire bus. The test switch of platform/block_devices.h makes a
// mount point count as removable media. Blocking; safe from several threads.
std::optional<EjectTarget> find_ejectable_device(const std::string& path);

// Whether any of a job's paths (its source, then its destinations) lies on the same volume as
// `requested`. Cloud destinations ("cloud:" strings) are not places on a drive and never
// match; neither do paths whose volume cannot be told.
bool job_uses_volume(const std::vector<std::string>& job_paths, const std::string& requested);

inline constexpr int kUnmountAttempts = 5;
inline constexpr Clock::Duration kUnmountPause = std::chrono::milliseconds(300);

// Ejects the drive holding `path`: writes out everything the filesystem still holds, unmounts
// every mount of it (never a lazy detach, which reports success while writes are pending),
// trying each up to kUnmountAttempts times kUnmountPause apart while a program still uses it,
// and then powers the drive off where the system allows. Succeeds only once the filesystem is
// no longer mounted. Failures are one sentence naming the drive by its label, else by `path`
// as given. Blocking (sleeps on `clock`); safe from several threads.
Result<void> eject_drive_blocking(const std::string& path, const Clock& clock);

}  // namespace tarnwick
