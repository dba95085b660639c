// Writing into a folder the user chose, and never outside it, whatever another program does there
// meanwhile. A path is looked up anew at every use: a folder on the way swapped for a link (by
// another user of a shared drive, a sync program) would send a write to wherever the link
// points. A held folder is an open handle instead: every folder below the chosen root is reached
// from its parent's handle, one name at a time, never through a link, and every file is made,
// renamed and looked at relative to the handle of its folder.
//
// The chosen root itself is opened as the user named it: a link the user chose is theirs, and is
// followed once, when the root is opened.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/owned_fd.h"

namespace tarnwick::platform {

// What a write refuses a link on its way with, followed by the folder's path below the root.
inline constexpr std::string_view kLinkOnTheWay = "A folder on the way is a link to another place, so nothing was written there:";

class HeldFolder {
 public:
  // Opens the chosen root (links followed), for reading its entries and working beneath it.
  // Fails with the system's words.
  static Result<HeldFolder> open_root(const std::filesystem::path& root);

  // The folder `rel` below this one (a plain relative path; empty or "." for this folder), each
  // part opened from the one before without following a link. With `make`, a missing part is
  // made, and the folder it was made in flushed, so the new entry outlives a power cut (FAT and
  // exFAT keep a folder's entry in its parent). A link on the way fails with kLinkOnTheWay and the
  // part's path below this folder, os_error ELOOP; anything else that is not a folder, or a
  // missing part without `make`, fails with the system's words (ENOTDIR, ENOENT). Blocking.
  Result<HeldFolder> open_below(const std::filesystem::path& rel, bool make) const;

  int fd() const { return fd_.get(); }
  // The path the folder had when it was opened, for sentences; never used to reach it.
  const std::filesystem::path& path() const { return path_; }

  // The folder's own flush, so that names made or renamed in it outlive a power cut. A file
  // system that has nothing to flush for folders counts as flushed.
  Result<void> sync() const;

 private:
  HeldFolder(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  OwnedFd fd_;
  std::filesystem::path path_;
};

// Whether a name is one file name, nothing more: not empty, ".", "..", and holding no "/". Only
// such a name may be made, renamed or looked at relative to a held folder.
bool is_plain_file_name(std::string_view name);

}  // namespace tarnwick::platform
