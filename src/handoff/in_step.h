// A sorted job's working drive following the user's change of one photo (a decision or a turn)
// after the command that made it has answered. The command notes the change before it answers,
// with the cull view it answers with; the job's "cull-in-step" thread then sorts the changed
// photos alone (each with its RAW or JPEG partner and sidecars) from that view, and starts the
// selects mirror. Until the thread is done, every hand-off status of the job waits for it, so the
// page, the mirror and the originals uploader never see the drive behind a change already
// answered, and a run of changes ends with the drive as the last one says.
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
#include "cull/picks.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::handoff {

// What a job's thread is to follow: the photos changed since it last looked, and the newest cull
// view noted with them, with the picks generation read before that view was built.
struct PhotoChanges {
  std::vector<std::int64_t> files;  // ascending, each once
  std::shared_ptr<const cull::CullView> view;
  cull::PicksGeneration picks_seen = 0;
};

// Per job: the changes being stored, those noted and not yet followed, and whether the job's
// thread runs. Safe from several threads; the lock is held only to look or change, never while
// following.
class ChangesInStep {
 public:
  // A change of the job's photo is about to be stored: from now its statuses wait. Every begin
  // is ended by one note or one abandon.
  void begin(std::string_view job_id);
  // The change begun is stored and its view built. True when no thread runs for the job: the
  // caller is then to start one (and to call forget when it can't).
  bool note(std::string_view job_id, std::int64_t file_id, std::shared_ptr<const cull::CullView> view,
            cull::PicksGeneration picks_seen);
  // The change begun was not stored, or has no view to follow it by (its command failed).
  void abandon(std::string_view job_id);
  // For the job's thread: the changes noted since it last took them; none once nothing is
  // noted, and the thread must then end (the job's waiters wake when no change is begun either).
  std::optional<PhotoChanges> take(std::string_view job_id);
  // The thread that note asked for could not be started: what was noted is dropped (the job's
  // next status then finds its sort pending, and the poll sorts the whole job).
  void forget(std::string_view job_id);
  // Blocks until the job has no change begun, noted or being followed.
  void wait_until_in_step(std::string_view job_id);
  // How many callers of wait_until_in_step are blocked on the job now: what a test waits for
  // before it lets the job's thread go on.
  int waiting(std::string_view job_id);
  // How many changes of the job have begun since the process started: a reader that sees the
  // same count before and after its read saw no change begin in between.
  std::uint64_t begun(std::string_view job_id);

 private:
  struct Job {
    int storing = 0;
    int waiting = 0;         // callers blocked in wait_until_in_step
    bool following = false;  // its thread runs
    std::set<std::int64_t> files;
    std::shared_ptr<const cull::CullView> view;
    cull::PicksGeneration picks_seen = 0;
  };
  // mu_ held: wakes the job's waiters once nothing of it is left, and drops it when none wait.
  void settle(std::map<std::string, Job, std::less<>>::iterator it);

  std::mutex mu_;  // "changes in step"
  std::condition_variable idle_;
  std::map<std::string, Job, std::less<>> jobs_;
  std::map<std::string, std::uint64_t, std::less<>> begun_;  // kept when the job's entry goes
};

// The one registry of the process, which the commands, the threads and the statuses share.
ChangesInStep& changes_in_step();
// changes_in_step().wait_until_in_step(job_id).
void wait_until_in_step(std::string_view job_id);

// The most times read_in_step reads: under a stream of changes it gives the last read as it is.
inline constexpr int kMostInStepReads = 3;

// What `read` gives once the job's changes are followed, read again while a change of the job
// began during the read: a decision stored as the read went, its photo not moved yet, would read
// as a sort still to do (and start a sort of the whole job that its own thread makes needless).
template <class Read>
auto read_in_step(std::string_view job_id, Read&& read) -> decltype(read()) {
  ChangesInStep& changes = changes_in_step();
  for (int reads = 1;; ++reads) {
    const std::uint64_t begun = changes.begun(job_id);
    changes.wait_until_in_step(job_id);
    auto got = read();
    if (reads == kMostInStepReads || changes.begun(job_id) == begun) return got;
  }
}

// What a job's "cull-in-step" thread works with: shared copies and the hand-off's functions.
struct InStepWork {
  std::shared_ptr<db::Store> store;
  std::shared_ptr<cull::CullState> cull;
  std::filesystem::path previews_dir;
  Handoff handoff;  // its sort_changed and start_mirror are used
  std::string job_id;
  const Clock* clock = &system_clock();
  // Called after each round of changes followed, whatever its outcome; may be empty.
  std::function<void()> followed;
};

// Brings the job's drive in step with the changed photos: loads the job (one that can't be
// loaded, or is not culled, needs nothing), reads its destinations, sorts the changed photos by
// the noted view (built afresh when the picks have changed since), and starts the mirror when
// the sort says a selects drive has work. The sort's problem lines go to standard error. A
// failure of the destinations, the view or the sort is returned.
Result<void> follow_photo_changes(const InStepWork& work, const PhotoChanges& changes);

// The body of a job's "cull-in-step" thread: follows what take gives until nothing is left,
// calling `followed` after each round. A failure or an exception is written to standard error.
void run_changes_in_step(InStepWork work);

}  // namespace tarnwick::handoff
