// The selects mirror: keeps the "Selects" folder of every selects drive of a culled job in step
// with the job's picks. A select is copied there with the verified copy (from the working drive's
// "Selects" folder, or from the card for a select-first job) and gets its XMP sidecar; a photo
// that stopped being a select moves to "Unselected", and back when it is picked again. Every
// outcome is recorded per photo and drive in `copies`: "verified", "unselected" or "failed".
//
// One "cull-mirror" thread per job runs the passes; requests that come while a pass runs fold
// into one further pass.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cull/cull_state.h"
#include "cull/cull_view.h"
#include "db/records.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "pipeline/verified_copy.h"
#include "util/error.h"

namespace tarnwick::handoff {

// The texts a selects drive's copy records as its error.
inline constexpr std::string_view kAlreadyAtUnselected = "A file is already at Unselected";
inline constexpr std::string_view kNoRecordedChecksum = "No original checksum was recorded for this photo.";
inline constexpr std::string_view kCopyDidNotMatch = "The copy did not match the original checksum";
inline constexpr std::string_view kSelectsReadBackMismatch = "Checksum mismatch after writing the Selects copy.";

// "Card returned different data than an earlier read ({first 8 digits}…), the card may be failing".
std::string selects_card_mismatch_message(std::string_view earlier_digest);

// The jobs whose mirror thread exists, each with its again flag. The lock ("handoff mirror") is
// held only to test or change the map, never during a pass. Safe from several threads.
class MirrorRegistry {
 public:
  // Registers the job and gives true when no mirror thread exists for it; otherwise sets its
  // again flag and gives false (the running thread makes one more pass).
  bool request(std::string_view job_id);
  // Called by the thread after each pass: true when a further pass is due (the flag is cleared);
  // false when the job was removed and the thread must end.
  bool pass_ended(std::string_view job_id);
  // Removes the job without a pass (its thread could not be started).
  void forget(std::string_view job_id);
  // Blocks until no mirror thread exists for the job, for callers that must see a mirror's end.
  void wait_until_idle(std::string_view job_id);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, bool, std::less<>> again_;
};

// The one registry of the process, which start_selects_mirror uses.
MirrorRegistry& selects_mirror_registry();

// Runs `pass` on a new "cull-mirror" thread unless one already exists for the job, in which case
// it only asks that thread for one more pass. Returns at once; never reports a failure (a thread
// that cannot be started leaves the job unregistered).
void run_mirror(MirrorRegistry& registry, std::string job_id, std::function<void()> pass);

// What one job's passes work with; each pass reads the store afresh.
struct MirrorInputs {
  std::shared_ptr<db::Store> store;
  std::vector<std::string> destinations;  // in destination order
  db::JobRecord job;
  std::shared_ptr<cull::CullState> cull;
  std::filesystem::path previews_dir;
  // The hand-off status the pass is gated on.
  std::function<Result<HandoffStatus>(const HandoffJob&)> status = &handoff_status;
  // What tests hook into each copy.
  pipeline::CopyHooks copy_hooks;
};

// One pass's view of the job: the working drive the selects are copied from (none for a
// select-first job, whose selects come from the card), and for a select-first job the cull view
// its sidecars are written from.
struct MirrorContext {
  const db::JobRecord& job;
  std::optional<std::filesystem::path> working_drive;
  std::optional<cull::CullView> view;
  pipeline::CopyHooks copy_hooks;
  // The Selects folders already cleared, this pass, of temporary files that a killed copy left.
  mutable std::set<std::filesystem::path> swept;
  // The trouble of the whole selects drive a copy met this pass (read-only, failing, full...):
  // one item for the drive, and the rest of its photos wait for the next pass.
  mutable std::optional<std::string> drive_trouble;
};

// One pass over the job's selects drives. Does nothing unless the job is culled, has a local
// destination, has its selects copy requested when it is select-first, and its hand-off is
// "sorted" or "short" (with nothing left to sort) or "sent". A store error ends the pass and is
// given back; what was recorded before stays.
Result<void> mirror_selects(const MirrorInputs& in);

// Brings one select into "Selects" on the drive with a copy verified against the photo's recorded
// digest before it takes its final name, and records "verified" or "failed". A source that is
// missing, not a regular file, or vanishes meanwhile (as does the drive) records nothing: the next
// pass tries again. Fails only when recording fails.
Result<void> copy_select_verified(db::Store& store, const MirrorContext& context, const std::filesystem::path& drive,
                                  std::int64_t drive_idx, const db::FileRow& file, std::string_view name);

// Gives a select that is in "Selects" on the drive its XMP sidecar: copied from the working
// drive's Selects folder (RAW photos that have one there), or for a select-first job written from
// the cull view. Success when there is nothing to do.
Result<void> copy_select_sidecar(const MirrorContext& context, db::Store& store, const std::filesystem::path& drive,
                                 const db::FileRow& file, std::string_view name);

// The application's StartMirror: passes as mirror_selects makes them, on the process's registry.
void start_selects_mirror(std::shared_ptr<db::Store> store, std::vector<std::string> destinations, db::JobRecord job,
                          std::shared_ptr<cull::CullState> cull, std::filesystem::path previews_dir);

}  // namespace tarnwick::handoff
