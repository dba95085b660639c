// Adding and removing the folders that photo search covers: which folders may be searched, and
// what goes with a folder when it is removed (its rows, its thumbnails, the cached vectors).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts.h"
#include "search/search_db.h"
#include "search/status.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick {

inline constexpr std::string_view kFolderNotFound = "That folder can't be found";
inline constexpr std::string_view kWholeDrive = "Choose a folder of photos, not a whole drive";
inline constexpr std::string_view kNetworkShareAddress =
    "Network share addresses (\\\\server\\share) can't be searched. Map the share to a drive letter, or copy the "
    "photos to this computer.";

// The facts about a resolved folder that decide whether it may be searched.
struct FolderPlace {
  std::filesystem::path canonical;  // absolute, links resolved
  dev_t device = 0;                 // st_dev of the folder
};

// Why a resolved folder may not be searched, or nothing when it may: the root of the tree or
// the mount point of a filesystem in `mounts` is a whole drive (kWholeDrive). A folder inside a
// mounted network share (NFS, SMB, sshfs) is searched like any other: the mount is what a mapped
// network drive is elsewhere, and it is the share's address, not the mount, that cannot be
// indexed. A folder whose device differs from its parent's without being a mount point (a btrfs
// subvolume) is an ordinary folder. Pure.
std::optional<std::string_view> search_folder_refusal(const FolderPlace& place,
                                                      const std::vector<platform::MountEntry>& mounts);

// The canonical path text under which `path` is searched: resolved with links followed, and
// refused with kFolderNotFound (missing, empty, unreachable, not a folder), kNetworkShareAddress
// (a text starting with two backslashes), check_local_path's sentence (relative, or holding a
// NUL) or kWholeDrive. Reads the mount table of this process.
Result<std::string> canonical_search_folder(std::string_view path);

// The blocking work of search_add_folder: the canonical path, the nesting check and the insert
// (under one hold of the connection), then the status with the new folder in it. The caller
// starts an index pass only when this succeeded. When only the final status read fails the
// folder stays stored and the read's error is returned.
Result<SearchStatus> add_folder_to_search(SearchState& search, std::string_view path,
                                          const Clock& clock = system_clock());

// The blocking work of search_remove_folder: the folder and its photos rows go in one
// transaction, then the cached vectors and the rows' thumbnails; answers the status. An id that
// names no folder changes nothing and still answers the status. A failed transaction leaves the
// rows, the cache and the thumbnails as they were.
Result<SearchStatus> remove_folder_from_search(SearchState& search, std::int64_t id);

}  // namespace tarnwick
