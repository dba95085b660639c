// The hand-off status the page polls, kept per job so that a poll costs what changed since the
// last one. A status is kept with what it was made from (StatusBasis, read before it was made):
// while that is unchanged, the kept status is the one a new computation would give, and the poll
// answers it at once. Once something changed, a kept "waiting" status stays true while a new one
// is made off the poll's thread (a job busy a moment ago is at most done now, and the page is
// told so by the next poll); any other status is made again before the poll answers, so the
// page never reads "sorted" or "sent" of a job that changed since, in the store or on the drive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cull/picks.h"
#include "handoff/handoff.h"
#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::handoff {

// What a status is made from, besides the working drive: the job's rows in the store (through
// the count of their writes, db::Store::job_writes: another job's writes, a running job's
// progress stored several times a second among them, leave it as it was), the job's picks,
// whether the judge model can run and where, and whether a whole sort of the job is under way
// (whole_sort_under_way), whose status is "waiting" for it until it ends, whatever it writes or
// does not.
struct StatusBasis {
  std::int64_t job_writes = 0;
  cull::PicksGeneration picks = 0;
  bool judge_ready = false;
  bool judge_on_gpu = false;
  bool sorting = false;
  bool operator==(const StatusBasis&) const = default;
};

// The basis as it is now; a few reads of memory, none of the store.
StatusBasis status_basis(const HandoffJob& in);

// What the status reads on the working drive, as the identity and times of the folders it looks
// in: the drive's own folder and the job's folders on it (job, card, Selects and Others, and their
// RAW and JPEG folders). A change made there outside the app (the drive unplugged or another in its
// place, a file taken out of or put into one of those folders by hand) changes the mark; a kept
// "sorted" or "sent" status is answered only while the mark is the one it was made with.
struct DriveMark {
  struct Folder {
    bool there = false;
    std::int64_t device = 0, inode = 0, modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
    bool operator==(const Folder&) const = default;
  };
  std::vector<Folder> folders;
  bool operator==(const DriveMark&) const = default;
};

// A handful of looks at the drive (no reading, no listing); empty when the job has no working
// drive.
DriveMark drive_mark(const HandoffJob& in);

// A change deeper down than the mark sees (a photo taken out of a card's own subfolder): a kept
// status is made again once it is this old, whatever else.
inline constexpr Clock::Duration kStatusRecheck = std::chrono::seconds(30);

// The kept statuses of every job. Safe from several threads; the lock is held only to look or
// change, never while a status is made.
class KeptStatuses {
 public:
  // What a poll is to do.
  struct Answer {
    // The kept status to answer with; none: the poll makes one itself (make_and_keep).
    std::optional<HandoffStatus> status;
    // The kept status is "waiting" and older than what is stored now, or it is another and a
    // whole sort of the job is under way (answered then as "waiting" for the sort), and no new
    // one is being made: the caller is to make one off the poll's thread (make_and_keep, then
    // refresh_over).
    bool refresh = false;
    // With a kept status other than "waiting": the drive's mark it was made with, which the
    // caller compares with the drive as it is before answering it.
    std::optional<DriveMark> drive;
  };
  Answer answer(std::string_view job_id, const StatusBasis& now_basis, Clock::SteadyTime now);

  // Starts making a status: the ticket orders it among the others made for the job.
  std::uint64_t begin();
  // Whether the status about to be made is to look for every photo where its record says, as
  // the status of a job just opened does: the job's folders on the drive (`now`) are not as they
  // were when the kept status was made (a folder deleted, renamed or unplugged by hand, which a
  // status without that look would not see while the photos' records stay as they were), or the
  // kept status looked and found photos out of step that no sort has brought in step since.
  // False for a job with nothing kept, or whose kept status is "waiting": its job still writes
  // there, and the sort that follows the wait looks for every photo itself.
  bool must_look(std::string_view job_id, const DriveMark& now);
  // Keeps a status made from `basis` (read before it was made), unless one begun later is kept.
  void keep(std::string_view job_id, std::uint64_t ticket, const StatusBasis& basis, DriveMark drive,
            const HandoffStatus& status, Clock::SteadyTime made_at);
  // The refresh that answer asked for is over, whether or not it kept a status.
  void refresh_over(std::string_view job_id);
  // Drops the job's kept status; its next poll makes one.
  void forget(std::string_view job_id);

 private:
  struct Kept {
    std::optional<HandoffStatus> status;
    StatusBasis basis;
    DriveMark drive;
    std::uint64_t ticket = 0;
    Clock::SteadyTime made_at{};
    bool refreshing = false;
    // The kept status said where the photos are (any state but "waiting", whose job's drive is
    // still being written): a change of `drive` since is looked for. Kept by forget.
    bool placed = false;
    bool look_again = false;  // the kept status found photos out of step (photos_out_of_step)
  };
  std::mutex mu_;  // "kept hand-off statuses"
  std::uint64_t tickets_ = 0;
  std::map<std::string, Kept, std::less<>> jobs_;
};

// Makes the job's status with `make` and keeps it with the basis read before; one that must look
// for every photo (KeptStatuses::must_look) is made with `check_files` set, so the first status
// made after the job's folders moved by hand says what is missing. A status other
// than "waiting" whose basis or drive moved while it was made is made again, up to `tries` makes
// in all, so that the kept one is current for the polls after it: a status made beside a sort
// (the judge's last one records every photo's place) would otherwise be kept with the basis from
// before the sort's writes, and the poll that first reads the job sorted would make it again
// before it answers. Fails as `make` fails (nothing is kept then).
Result<HandoffStatus> make_and_keep(KeptStatuses& kept, const HandoffJob& in,
                                    const std::function<Result<HandoffStatus>(const HandoffJob&)>& make,
                                    const Clock& clock, int tries = 1);

// Starts `refresh` off the caller's thread, with a HandoffJob of its own made from the one the
// poll has; false when it could not. The refresh gives whether the status it kept differs from
// the one the poll answered: the page, which asks again when told the job moved, is then to be
// told, or it would keep the "waiting" it was answered.
using Refresh = std::function<bool(const HandoffJob&)>;
using StartRefresh = std::function<bool(Refresh refresh)>;

// The status a poll answers: the kept one while its basis holds (and it is younger than
// kStatusRecheck, and for any state but "waiting" the drive's mark is the same); a kept
// "waiting" one while a new one is made through `start_refresh`; while a whole sort of the job
// is under way, any other kept one as "waiting" for the sort, a new one made the same way (the
// poll never makes a status of its own beside a sort: the photos are being moved); else one
// made now with `make` and kept. A job just opened (`check_files`) always gets one made now,
// which is not kept. Any other status made after the job's folders moved looks at the drive as
// that one does (make_and_keep). Fails as make_and_keep fails.
Result<HandoffStatus> poll_status(KeptStatuses& kept, const HandoffJob& in,
                                  const std::function<Result<HandoffStatus>(const HandoffJob&)>& make,
                                  const Clock& clock, const StartRefresh& start_refresh);

}  // namespace tarnwick::handoff
