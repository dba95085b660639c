// The selects hand-off as the rest of the application asks for it: the state of a job's
// hand-off, sorting the working copy into "Selects" and "Others", and the mirror that copies the
// selects onto a selects drive.
//
// The functions sit behind `Handoff`, which the application state holds, so tests and later
// versions can put others in their place without touching the callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cull/cull_state.h"
#include "cull/cull_view.h"
#include "db/records.h"
#include "db/store.h"
#include "util/error.h"
#include "util/json.h"


namespace tarnwick::handoff {

// Where a place folder is and how many photos are (or will be) in it.
struct PlaceFolder {
  std::string path;
  std::uint64_t photos = 0;
  bool operator==(const PlaceFolder&) const = default;
};

// How far the copy of the selects onto the job's selects drives has come.
struct CopyProgress {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  bool operator==(const CopyProgress&) const = default;
};

// The hand-off's view of one job, and the answer of every hand-off command.
struct HandoffStatus {
  // "off", "waiting", "sorted" (every photo the job keeps is in its place), "short" (the job is
  // sorted as far as it could be: `not_sorted` photos are left, and its problems say why) or
  // "sent"
  std::string state;
  std::optional<PlaceFolder> selects;
  std::optional<PlaceFolder> others;
  std::uint64_t not_sorted = 0;
  // For a "short" or "sent" status with photos not sorted: one sentence saying how many of the
  // job's photos could not be sorted and why, from their problem lines
  // (not_sorted_sentence); empty when every photo is sorted, and in the other states.
  std::string not_sorted_text;
  std::vector<std::string> problems;  // at most 20
  std::optional<std::string> sent_at;
  bool select_first = false;
  bool copy_requested = true;
  std::optional<CopyProgress> copy;
  // What a "waiting" status waits for (busy_with): "run", "copies", "stalled", "cull", "judge"
  // (`judged` of `judged` + `judging` done) or "sort" (a sort runs); empty for the other states.
  // The page says from it what still works once the job itself is done, and what nothing does.
  std::string waiting_for;
  std::uint64_t judged = 0;
  std::uint64_t judging = 0;
  // The counts of the cull view the status was decided from (none for "off"): the page's
  // scoring and judge counters read them, so they never say other than the status beside them.
  std::optional<cull::CullViewCounts> counts;
  // Never sent to the page. `sort_pending`: a sort would still move or record something that no
  // sort has failed at yet, so the mirror and the originals wait for it. `sort_retry`: moves the
  // last sort could not make are still wanted (their problem lines say why); a later sort may
  // try them again, and nothing waits for them; or sidecars a sort could not write or keep are
  // owed (db::SidecarMark::Owed), which a later sort writes. `mirror_pending`: a selects drive
  // disagrees with the selection.
  bool sort_pending = false;
  bool sort_retry = false;
  bool mirror_pending = false;
  // Never sent to the page either. Set only by a status that looked for every photo
  // (HandoffJob::check_files) and found some of them out of step with their records: not where
  // their record says, or back where the last sort found them missing. Until a sort has brought
  // the records in step, a status made without that look would not see it.
  bool photos_out_of_step = false;
  bool operator==(const HandoffStatus&) const = default;
};

// Whether the state is one a sort settles a job in that is not sent: "sorted" or "short". What
// follows a sort (the selects mirror, the originals, another sort after the judge) goes on for a
// job in either: the photos that were sorted are in their places.
bool sorted_or_short(std::string_view state);

// The status as the page reads it: {"state", "selects", "others", "notSorted", "notSortedText",
// "problems", "sentAt", "selectFirst", "copyRequested", "copy", "waitingFor", "judged",
// "judging", "counts"} in that order (counts null without a view); the three flags are left out.
Json handoff_status_json(const HandoffStatus& status);

// The job a hand-off step works on, and what it works with. References only: valid for the call.
struct HandoffJob {
  db::Store& store;
  const std::vector<std::string>& destinations;  // every destination path, in destination order
  const db::JobRecord& job;
  cull::CullState& cull;
  const std::filesystem::path& previews_dir;
  // The status also looks for every photo where its record says (one look at the drive each),
  // so a photo moved while nobody watched is found; the poll of an opened job asks for it once,
  // and the polls after it whenever the job's folders on the drive moved (poll_status).
  bool check_files = false;
};

// Starts (or asks for one more run of) a job's selects mirror on its own thread and returns at
// once; it owns copies of what it works with. Never reports a failure.
using StartMirror = std::function<void(std::shared_ptr<db::Store> store, std::vector<std::string> destinations,
                                       db::JobRecord job, std::shared_ptr<cull::CullState> cull,
                                       std::filesystem::path previews_dir)>;

// What sorting a few changed photos of a job did (sort_changed_photos).
struct ChangedSort {
  std::string state;                  // the job's hand-off state, as a sort settles it
  std::vector<std::string> problems;  // what could not be done, one line a photo
  bool mirror_pending = false;        // a selects drive disagrees with the selection
  // Sidecars of the photos were not written, or not kept by the drive: the job owes them to a
  // whole sort, which its status asks for (sort_retry).
  bool sidecars_owed = false;
  bool operator==(const ChangedSort&) const = default;
};

struct Handoff {
  // The job's hand-off status; changes nothing. Fails with a store error.
  std::function<Result<HandoffStatus>(const HandoffJob&)> status;
  // Sorts the job's working copy to match its effective decisions and gives the status after.
  std::function<Result<HandoffStatus>(const HandoffJob&)> sort;
  StartMirror start_mirror;
  // Sorts a sorted or sent job's changed photos alone, by a cull view built after the changes.
  std::function<Result<ChangedSort>(const HandoffJob&, const cull::CullView&, const std::vector<std::int64_t>&)>
      sort_changed;
};

// The job's hand-off status as the next sort would leave it: "off" for a job without cull or
// without a working drive; "sent" once it went to Lightroom; "waiting" while the job is busy
// (copying, culling, or judging with the judge model ready), or "off" when a discarded job is,
// as it never will finish; else "sorted", or "short" when photos will not be in their places,
// with `sort_pending` when the sort would still move or record something no sort has failed at,
// and `sort_retry` when moves the last sort could not make are still wanted, or sidecars are owed
// (which also holds for "sent"). A photo that will not be in the place its decision names counts
// as not sorted, and its problem line says why: what the plan finds now, or what the last sort
// recorded; `not_sorted_text` says how many and why in one sentence. Owed sidecars are one
// problem line of their own (kSidecarsOwed). Moves nothing and calls no
// hook. Fails with a store or cull-view error. Blocking.
// (status.cc)
Result<HandoffStatus> handoff_status(const HandoffJob& job);
// Sorts the job's working drive to match its picks: keepers into "Selects", every other photo
// into "Others", RAW photos with their sidecars; records each place once its photo moved and the
// folders the moves changed are flushed to the drive; refreshes the RAW photos' sidecars; then
// calls the selects-changed hook and answers the status of what is stored, only once every move
// and sidecar made is on the disk. A move or sidecar the drive fails to flush, and sidecars not
// written at all, are problem lines, and the answer's `sort_retry` is set (the sidecars stay owed
// in the store until a sort writes them). A busy job moves nothing ("waiting"; "off" when it is
// discarded); a sent one only gets its sidecars refreshed. A photo that can't be moved, or isn't
// found, is a problem line, recorded with the photo (replacing what the last sort recorded) so
// the status says it until a sort puts the photo in place; the answer is "short" then, and its
// `sort_retry` says some move failed. A store, cull-view or
// sidecar error ends the sort (moves made stay recorded). Sorts of one job run one at a time.
// Blocking. (sort.cc)
Result<HandoffStatus> sort_into_places(const HandoffJob& job);

// After the user changed the decision or the turns of some photos (`files`) of a job that is
// already sorted, or sent: sorts those photos alone as sort_into_places would sort them, each
// with the members of its group (a RAW photo, its JPEG, the card's own sidecar), instead of
// planning every photo of the job again. `view` is the job's cull view built after the changes
// were stored; each photo's own decision is read again from the store, so a view built before a
// later change still places the photo as that change says. A job that is not "sorted" or "sent"
// (off, or busy: "waiting") moves nothing. Moves, recorded places and problems, sidecars and the
// selects-changed hook (for those photos alone) are a sort's, under the job's sort lock. A store
// or sidecar error ends it (moves made stay recorded). Blocking. (sort.cc)
Result<ChangedSort> sort_changed_photos(const HandoffJob& job, const cull::CullView& view,
                                        const std::vector<std::int64_t>& files);

// The hand-off of this version: the functions above and the selects mirror
// (start_selects_mirror, handoff/mirror.h).
Handoff this_version_handoff();

}  // namespace tarnwick::handoff
