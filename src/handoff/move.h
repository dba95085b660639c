// Moving a photo between place folders of one drive, its XMP sidecar along with it, and the key
// that keeps a RAW file and its JPEG in one place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cull/photo_pick.h"
#include "db/records.h"

#include "db/store.h"
#include "pipeline/verified_copy.h"
#include "util/atomic_file.h"

namespace tarnwick::handoff {

// The drive's folder `drive` of the job held as the job's copies hold it: by the path resolved
// when the job was made (so a folder swapped for a link since leads nowhere), on the filesystem
// the job was made on and the very folder it wrote to (pipeline::job_destination_root). Every
// move, sidecar and clean-up of the hand-off on a drive goes through it. A drive or folder that
// is not the job's now gives a root that every hold refuses with the sentence that says why.
pipeline::DestinationRoot job_drive_root(db::Store& store, std::string_view job_id, const std::filesystem::path& drive);

// What one move did. `photo` set: the photo did not move and nothing changed. `photo` clear
// and `sidecar` set: the photo is at its target but its sidecar is still beside the source.
// `link`: the folder (below the drive's root) that stopped the move by being a link.
struct MoveOutcome {
  std::error_code photo;
  std::error_code sidecar;
  std::string link;
};

// Creates the target's folder chain below `root` (the drive's folder, which holds both paths,
// held by pipeline::hold_destination_root), then renames the photo (one rename on the same volume, never a copy). Every folder on the way
// is reached from the root's handle without following a link, and the rename is made between
// the two held folders: a folder swapped for a link moves nothing out of the drive (the photo's
// error is then ELOOP, and `link` names the folder; a mount on the way, EXDEV, likewise). A file that turned up at the target since
// the caller looked is not replaced: the move fails with "file exists" instead. With `sidecar`
// set, the photo's sidecar follows it unless there is none at the source or one already at the
// target (which is kept; the source's stays where it is). Not atomic across photo and sidecar;
// takes no lock. The renames are not flushed here: each folder they changed is noted in
// `flushes`, whose flush makes them outlive a power cut (none given: nothing is noted).
MoveOutcome move_with_sidecar(const pipeline::DestinationRoot& root, const std::filesystem::path& from,
                              const std::filesystem::path& to, bool sidecar, FolderFlushes* flushes = nullptr);

// Only the sidecar step of move_with_sidecar, for a photo that already reached `to_photo`.
std::error_code move_sidecar_along(const pipeline::DestinationRoot& root, const std::filesystem::path& from_photo,
                                   const std::filesystem::path& to_photo, FolderFlushes* flushes = nullptr);

// Whose sidecars a write_sidecars_on_drive is: what the job's sidecar mark (db::SidecarMark)
// keeps of it.
enum class SidecarWrite {
  WholeSort,      // every placed RAW photo's on the working drive, by a sort of the whole job
  ChangedPhotos,  // a few photos' on the working drive, by a sort of the photos a user changed
  SelectsDrive,   // one on a selects drive, which no sort writes again
};

// write_handoff_sidecar on the job's drive `drive`, held as job_drive_root holds it; a drive that
// cannot be held is one problem line for the sidecars it would have taken. The job is marked
// Writing for as long as the write runs (a mark that cannot be stored writes nothing: a kill
// would leave temporaries no start sweeps), and a write on the working drive that did not happen
// or was not kept leaves it Owed, for a later whole sort; a whole sort that kept every sidecar
// clears the mark, a sort of changed photos leaves it as it found it. Each failure, of the drive
// or of the store, is a problem line. False when no sidecar was written, or one written could not
// be flushed (write_handoff_sidecar); true when there was none to write.
bool write_sidecars_on_drive(db::Store& store, const db::JobRecord& job, const std::vector<db::FileRow>& files,
                             const std::vector<PhotoPick>& picks, const std::filesystem::path& drive,
                             std::vector<std::string>& problems, SidecarWrite write);

// The photos that always share a place: the lower-cased parent folder of `rel_path`, "/", and
// the lower-cased stem (the name without its last extension; ".hidden" is its own stem).
std::string sort_group_key(std::string_view rel_path);

}  // namespace tarnwick::handoff
