// The job's folder on each of its local destinations, known by what it is and not by its path:
// the filesystem it was on when the job was made (a volume's UUID, a mount's source), and the
// folder itself (its place within that filesystem and, where the filesystem keeps them, its
// inode). Another drive at the same mount point, the folder renamed and a new one made at its
// path, another folder of the same drive mounted over it, a link put where it was: each is
// another place than the one the job was writing to, and nothing of the job is written or swept
// there.
//
// And the copies counted verified there are looked at, by the held folder, before a pass or a job
// says they are there: a copy moved away, deleted, or hidden by a mount since it was verified is
// owed again, and the job is not complete while it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/records.h"
#include "db/store.h"
#include "pipeline/verified_copy.h"
#include "platform/filesystem_identity.h"
#include "util/error.h"

namespace tarnwick::pipeline {

// What a look at one destination of a job found.
struct DestinationLook {
  // The folder as every copy and clean-up must reach it now, when it is the job's: its device,
  // format and resolved path, and the mount and inode it has now (hold_destination_root holds
  // every later hold to them).
  std::optional<DestinationRoot> root;
  // The mark of the folder as the look held it, for a pass to tell between two files that its path
  // still leads there.
  platform::FilesystemMark mark;
  // Otherwise why not, as one sentence for the user: the drive gone or another in its place, the
  // folder gone, another folder in its place, something mounted over it, a link on its way, a link
  // of the user's that leads elsewhere now, a folder that cannot be opened.
  std::string problem;
};

// Looks at destination `idx` of the job, whose folder is at `path`: held as the copies hold it
// (by the path resolved when the job was made, no link followed), on the filesystem the job was
// made on, and the very folder it was writing to. A job stored before either identity was kept
// records the one found now. Blocking; reads the mount table. Fails only when the store does.
Result<DestinationLook> look_at_destination(db::Store& store, std::string_view job_id, std::int64_t idx,
                                            const std::filesystem::path& path);

// The look of the job's destination whose path is `path` (a destination of the job), as a root
// that refuses every hold with the look's sentence when the folder is not the job's. A path that
// is none of the job's destinations is taken as it is found now.
DestinationRoot job_destination_root(db::Store& store, std::string_view job_id, const std::filesystem::path& path);

// Looks at every copy to destination `idx` counted verified: it must be at its place below
// `root` (reached through the held root, never through a link or across a mount; in whichever of
// the place folders a sort puts it), a regular file of its size. Each that is not is set back to
// pending: owed again. Gives how many. Fails with the hold's error when the root cannot be held
// (then nothing is changed), and with the store's. Blocking: a look per copy, no read.
Result<std::size_t> owe_copies_not_there(db::Store& store, const db::JobRecord& job, std::int64_t idx,
                                         const DestinationRoot& root);

}  // namespace tarnwick::pipeline
