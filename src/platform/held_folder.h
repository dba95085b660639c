// Writing into a folder the user chose, and never outside it, whatever another program does there
// meanwhile. A path is looked up anew at every use: a folder on the way swapped for a link (by
// another user of a shared drive, a sync program) would send a write to wherever the link
// points. A held folder is an open handle instead: every folder below the chosen root is reached
// from its parent's handle, one name at a time, never through a link, and every file is made,
// renamed and looked at relative to the handle of its folder.
//
// The chosen root is reached in one of two ways. As the user named it (open_root): a link the
// user chose is theirs, and is followed once, when the root is opened. Or as a job first found it
// (open_chosen with the path resolved then): walked down from "/" without following a link, so
// that a root swapped for a link since leads nowhere. Either way the folders above the root are
// only passed through, never read: a user may have the right to pass a folder (a studio share, a
// NAS mount point, another account's folder opened for passing) and not to list it.
//
// Every folder below the root is on the root's own mount: another drive or folder mounted inside
// it (a bind mount, an sshfs or rclone mount) is refused, not crossed, since what is written there
// is on another drive than the one chosen, and gone once it is unmounted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/owned_fd.h"

namespace tarnwick::platform {

// What a write refuses a link on its way with, followed by the folder's path below the root.
inline constexpr std::string_view kLinkOnTheWay = "A folder on the way is a link to another place, so nothing was written there:";
// What a walk refuses a folder with that is another mount than the root's, followed by the
// folder's path below the root; os_error EXDEV.
inline constexpr std::string_view kMountOnTheWay = "A folder on the way is another drive mounted there, so nothing was written there:";

class HeldFolder {
 public:
  // Opens the chosen root as named (links followed), for reading its entries and working
  // beneath it. Fails with the system's words.
  static Result<HeldFolder> open_root(const std::filesystem::path& root);

  // Opens the chosen root by `resolved`, an absolute path without links (as std::filesystem::
  // canonical gave it once): from "/" one folder at a time, each above the root only passed
  // through (O_PATH: the right to pass it is all it takes), none through a link, the root itself
  // opened for reading. `shown` is the path the user knows it by, for sentences. A link on the way
  // fails with kLinkOnTheWay and its path from "/" (os_error ELOOP); anything else with the
  // system's words. A relative or empty `resolved` opens `shown` as open_root does.
  static Result<HeldFolder> open_chosen(const std::filesystem::path& shown, const std::filesystem::path& resolved);

  // The folder `rel` below this one (a plain relative path; empty or "." for this folder), each
  // part opened from the one before without following a link, and each on this folder's mount.
  // With `make`, a missing part is made, and the folder it was made in flushed, so the new entry
  // outlives a power cut (FAT and exFAT keep a folder's entry in its parent). A link on the way
  // fails with kLinkOnTheWay and the part's path below this folder, os_error ELOOP; another
  // mount with kMountOnTheWay, os_error EXDEV (nothing is made below it); anything else that is
  // not a folder, or a missing part without `make`, fails with the system's words (ENOTDIR,
  // ENOENT). Blocking.
  Result<HeldFolder> open_below(const std::filesystem::path& rel, bool make) const;

  int fd() const { return fd_.get(); }
  // The path the folder had when it was opened, for sentences; never used to reach it.
  const std::filesystem::path& path() const { return path_; }

  // The folder's own flush, so that names made or renamed in it outlive a power cut. A file
  // system that has nothing to flush for folders counts as flushed.
  Result<void> sync() const;

 private:
  HeldFolder(OwnedFd fd, std::filesystem::path path);
  // The chosen root held as `fd`, its mount and device taken as those every folder below keeps.
  static Result<HeldFolder> chosen(OwnedFd fd, std::filesystem::path shown);

  OwnedFd fd_;
  std::filesystem::path path_;
  // The mount the folder is on, as statx tells it (0 where it does not), and its device: every
  // folder reached below it must be on the same.
  unsigned long long mount_id_ = 0;
  unsigned long long device_ = 0;
};

// Whether a name is one file name, nothing more: not empty, ".", "..", and holding no "/". Only
// such a name may be made, renamed or looked at relative to a held folder.
bool is_plain_file_name(std::string_view name);

// What a sentence of a walk that met a link or a mount shows after its prefix: the folder's path.
std::string_view folder_on_the_way(std::string_view error_text);

}  // namespace tarnwick::platform
