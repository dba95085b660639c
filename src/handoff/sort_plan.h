// The sort plan: where every photo of a culled job is on its working drive, where the picks want
// it, and the moves and records that would bring the two together. Computing it changes nothing.
// Also the questions that decide a hand-off's state, and the counting of a plan for the status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cull/cull_state.h"
#include "cull/cull_view.h"
#include "db/cull.h"
#include "db/job_state.h"
#include "db/records.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "util/error.h"

namespace tarnwick::handoff {

struct SortMove {
  std::filesystem::path from;  // where the photo is now
  std::filesystem::path to;    // where it belongs
  std::int64_t file_id = 0;
  std::optional<FileKind> kind;  // only a "raw" photo takes its sidecar along
  std::string place;             // "selects" or "others": recorded once the photo is at `to`
  // The last sort already tried this move and could not make it (the photo's recorded sort
  // problem says why): a sort tries it again, but nothing waits for it.
  bool failed_before = false;
};

struct PlaceRecord {
  std::int64_t file_id = 0;
  std::optional<std::string> place;
};

struct SortPlan {
  std::vector<SortMove> moves;
  // Places to record without moving anything: every changed place of a select-first job (it
  // has no full copy to move), and photos found already at their target with the old place
  // still stored (a sort stopped between the rename and the record).
  std::vector<PlaceRecord> place_records;
  // The photos among `place_records` that were found at their target: a RAW one may still have
  // its sidecar beside the old path.
  std::vector<SortMove> arrived;
  // What the plan finds now, photo by photo: a photo whose target is taken, one missing from the
  // drive.
  std::vector<db::SortProblem> problems;
  // What the last sort recorded of the photos it could not put in place (a move that failed),
  // for the photos the plan finds no other problem with: the status says them, a sort makes its
  // own afresh.
  std::vector<std::string> recorded;
  // The place each planned photo will have once the plan is carried out; nothing when it will
  // not be in the place its decision names (never sorted, or a problem keeps it out). A photo
  // missing here was not planned.
  std::map<std::int64_t, std::optional<std::string>> places;
  // With Displaced::Look: the photos stored in the place they belong in but found neither there
  // nor anywhere they could be moved back from (none when the drive is not there at all), each
  // with its problem line: missing from the drive, or hidden by a mount or a link on its way.
  std::vector<db::SortProblem> vanished;
  // With Displaced::Check: the photos whose drive and records disagree, which a sort must look
  // at: one not where its record says that no sort has found missing yet, or one the last sort
  // found missing that is back where its record says.
  std::vector<std::int64_t> out_of_step;
};

// Whether the plan has work a sort should do now: a move no sort has failed at yet, a place to
// record, or photos out of step with their records.
bool has_fresh_work(const SortPlan& plan);
// Whether the plan has moves the last sort failed at, which a later sort may try again.
bool has_failed_moves(const SortPlan& plan);

// The job's photos that are not where their records say on the working drive (in the place
// folder of their stored place, or where the copy put them): one look at the drive each, nothing
// read, and for each one not found a walk down to its folder. Each with its problem line: missing
// from the working drive, or a folder on its way that is another mount or a link. None for a
// select-first job, whose photos are not on the drive, or when the drive is not there at all.
std::vector<db::SortProblem> misplaced_photos(const db::JobRecord& job, const std::vector<db::FileRow>& files,
                                              const std::filesystem::path& drive);

// A card's own XMP sidecar of a RAW photo (a file of the job named as the photo's sidecar) goes
// along when a sort moves the photo. The places its records must take to follow it: each such
// file that is beside its photo, and not where its own record says, gets the photo's place. Two
// looks at the drive per card sidecar whose place differs from its photo's; nothing else.
std::vector<PlaceRecord> card_sidecars_to_follow(const db::JobRecord& job, const std::vector<db::FileRow>& files,
                                                 const std::filesystem::path& drive);

// "{rel_path}: it is missing from the working drive".
std::string missing_from_drive(const db::FileRow& file);

// What a problem line of a photo left unsorted says after the photo's name and ": ". The
// status's sentence counts the photos by them; a line of none of these (a sidecar that could not
// be moved or written) leaves its photo sorted.
inline constexpr std::string_view kMissingFromDrive = "it is missing from the working drive";
// Found by the status of a job just opened, before a sort looked for it elsewhere.
inline constexpr std::string_view kNotWhereLeft = "it isn't where the job left it on the working drive";
inline constexpr std::string_view kFileAlreadyAt = "a file is already at ";  // then the path
inline constexpr std::string_view kCouldNotMove = "couldn't move it (";      // then why, and ")"
// Not found where a look by path sought it, because a folder on its way below the drive is
// another mount (which hides what is beneath it) or a link: then the folder, and ")". Not missing.
inline constexpr std::string_view kMountOnTheWayHere = "a folder on the way is another drive mounted there (";
inline constexpr std::string_view kLinkOnTheWayHere = "a folder on the way is a link to another place (";
inline constexpr std::string_view kCouldNotScore = "the cull couldn't score it";
inline constexpr std::string_view kNoDecisionYet = "it has no cull decision yet";
inline constexpr std::string_view kUnsortedWhenSent = "it wasn't sorted when the hand-off request was written";

// "4 of 8 photos couldn't be sorted because a folder on the way is a link to another place
// (Wedding/Selects).", or with several reasons "3 of 8 photos couldn't be sorted: 2 because they
// are missing from the working drive, and 1 because another file already has its name in
// Selects or Others.": `not_sorted` of `photos`, each reason with the number of problem lines
// (`problems`, in any order, other lines among them) that give it, the most common first; the
// count alone when no line gives a reason. Lines that say a photo is missing, or could not be
// moved, are the drive's absence when `drive_absent` ("because the working drive /media/SSD
// can't be found"). Empty when `not_sorted` is 0.
std::string not_sorted_sentence(std::uint64_t not_sorted, std::uint64_t photos,
                                const std::vector<std::string>& problems,
                                const std::filesystem::path& drive, bool drive_absent);

// Whether the file at `target` is the photo itself, which the store still places elsewhere.
using SamePhoto = std::function<bool(const db::FileRow& file, const std::filesystem::path& target)>;

// The job's working drive: its first destination that is not a cloud folder; nothing when it
// has none.
std::optional<std::filesystem::path> working_drive(const std::vector<std::string>& destinations);

// The plan for the job's photos ("jpeg", "raw" and "image" files, in `files` order) on the
// working drive. `photos` is the cull view's list: a group (sort_group_key) is decided by its
// first RAW photo's entry, else by its first photo that has one; no entry, no decision, and the
// photo keeps its stored place. `sent`: the job went to Lightroom, nothing is planned. With
// `displaced` set to Look (sorts do; the status the page polls does not touch every photo), a
// photo whose stored place is the wanted one but which is missing from that place's path, and is
// found in the other place folder or where the copy put it (asked of `same_photo`), is moved
// back (a sort stopped between a move and its record, then the user's mind turned back); one
// that a folder on its way hides (another mount, a link) is not looked for elsewhere and is said
// as hidden, not missing (`vanished`). Otherwise the drive is looked at only for photos whose
// stored place differs from the wanted one; a photo whose path can't be built inside the drive
// becomes a problem line and is never moved. A target that is occupied while the photo is
// missing from its current path is asked of `same_photo`: yes records the place, no reports "a
// file is already at". With `displaced` set to Check (the status when a job is opened), every
// photo the plan would not otherwise look at is looked for where its record says, once and
// without reading it (`out_of_step`). The drive is not looked at that way when it is not there
// at all, nor for a select-first job, whose photos are not on it.
//
// A photo the last sort recorded a problem for (FileRow::sort_problem) and that the plan finds
// no problem with of its own is not sorted, and the recorded sentence says why (`recorded`),
// unless the look of Displaced::Look finds it in its place; a move it failed at is planned again
// with `failed_before`. A photo not found where a look sought it is said missing only when every
// folder on its way below the drive is the drive's own (a walk down to it, once per such photo).
enum class Displaced { Ignore, Look, Check };
SortPlan plan_sort(const db::JobRecord& job, const std::vector<db::FileRow>& files,
                   const std::vector<cull::CullViewPhoto>& photos, const std::filesystem::path& drive, bool sent,
                   const SamePhoto& same_photo, Displaced displaced = Displaced::Ignore);

// The store's answer to SamePhoto: the file at the target has the photo's recorded size and,
// when the photo's source digest is recorded, that XXH3-128. Reads the whole file in that case.
// A question the store or the drive can't answer is a no.
SamePhoto same_photo_by_content(db::Store& store, const std::string& job_id);

// Whether the hand-off must wait: the job is queued, paused or running; a copy to a full
// destination is still outstanding (a failed one waits for the user's retry and does not hold
// the sort); photos wait for cull signals (`pending`); or photos wait for verdicts (`judging`)
// while the judge model is ready.
bool job_busy(const db::JobState& state, cull::CullState& cull, std::uint64_t pending, std::uint64_t judging);
// Which of those the hand-off waits for first: "run" (the job's run), "copies" (copies no run
// makes now), "stalled" (photos only a run culls, with none going), "cull" (photos waiting for
// the cull model) or "judge"; empty when it need not wait. `waiting_model` is the part of
// `pending` that waits for the model.
std::string busy_with(const db::JobState& state, cull::CullState& cull, std::uint64_t pending,
                      std::uint64_t waiting_model, std::uint64_t judging);

// Whether any selects drive of the job disagrees with the selection.
Result<bool> any_selects_drive_stale(db::Store& store, const std::string& job_id,
                                     const std::vector<db::DestinationCounts>& destinations);

// Fills the status's Selects and Others folders (path and photo counts from `places`), its
// unsorted count (culled files without a place), for a "sorted" or "sent" status the sentence
// that says how many of them could not be sorted and why (not_sorted_sentence), and the first 20
// problems. Fails when a place folder's path can't be built inside the drive.
Result<void> fill_handoff_status(HandoffStatus& status, const std::filesystem::path& drive, const db::JobRecord& job,
                                 const std::vector<db::FileRow>& files,
                                 const std::map<std::int64_t, std::optional<std::string>>& places,
                                 const std::vector<std::string>& problems);

// At most this many problem lines reach a status.
inline constexpr std::size_t kMaxProblems = 20;

}  // namespace tarnwick::handoff
