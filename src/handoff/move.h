// Moving a photo between place folders of one drive, its XMP sidecar along with it, and the key
// that keeps a RAW file and its JPEG in one place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::handoff {

// What one move did. `photo` set: the photo did not move and nothing changed. `photo` clear
// and `sidecar` set: the photo is at its target but its sidecar is still beside the source.
// `link`: the folder (below the drive's root) that stopped the move by being a link.
struct MoveOutcome {
  std::error_code photo;
  std::error_code sidecar;
  std::string link;
};

// Creates the target's folder chain below `root` (the drive's folder, which holds both paths),
// then renames the photo (one rename on the same volume, never a copy). Every folder on the way
// is reached from the root's handle without following a link, and the rename is made between
// the two held folders: a folder swapped for a link moves nothing out of the drive (the photo's
// error is then ELOOP, and `link` names the folder). A file that turned up at the target since
// the caller looked is not replaced: the move fails with "file exists" instead. With `sidecar`
// set, the photo's sidecar follows it unless there is none at the source or one already at the
// target (which is kept; the source's stays where it is). Not atomic across photo and sidecar;
// takes no lock.
MoveOutcome move_with_sidecar(const std::filesystem::path& root, const std::filesystem::path& from,
                              const std::filesystem::path& to, bool sidecar);

// Only the sidecar step of move_with_sidecar, for a photo that already reached `to_photo`.
std::error_code move_sidecar_along(const std::filesystem::path& root, const std::filesystem::path& from_photo,
                                   const std::filesystem::path& to_photo);

// The photos that always share a place: the lower-cased parent folder of `rel_path`, "/", and
// the lower-cased stem (the name without its last extension; ".hidden" is its own stem).
std::string sort_group_key(std::string_view rel_path);

}  // namespace tarnwick::handoff
