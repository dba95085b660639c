#include "handoff/sort.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "cull/cull_view.h"
#include "cull/picks.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/job_state.h"
#include "db/jobs.h"
#include "handoff/move.h"
#include "handoff/sort_plan.h"
#include "handoff/status.h"
#include "platform/held_folder.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "xmp/handoff_sidecar.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

// One lock per job, shared by every sort of it (commands, the "cull-sort" thread, the judge,
// follow-ups), so two sorts never move the same job's files at once: a second sort plans from
// what the first one left. A sort holds it alone; a status holds it shared while it plans
// (hold_off_sorts). `whole` counts the whole sorts that hold it or wait for it. Entries go once
// nothing holds them.
struct JobSortLock {
  std::shared_mutex mu;
  std::atomic<int> whole{0};
};

std::mutex job_locks_mu;
std::map<std::string, std::weak_ptr<JobSortLock>, std::less<>> job_locks;

std::shared_ptr<JobSortLock> job_sort_lock(std::string_view job_id) {
  std::lock_guard lock(job_locks_mu);
  std::erase_if(job_locks, [](const auto& entry) { return entry.second.expired(); });
  auto found = job_locks.find(job_id);
  if (found == job_locks.end()) found = job_locks.emplace(std::string(job_id), std::weak_ptr<JobSortLock>()).first;
  auto held = found->second.lock();
  if (!held) {
    held = std::make_shared<JobSortLock>();
    found->second = held;
  }
  return held;
}

// The job's lock when something holds it; nothing is made for a job no sort knows.
std::shared_ptr<JobSortLock> existing_sort_lock(std::string_view job_id) {
  std::lock_guard lock(job_locks_mu);
  const auto found = job_locks.find(job_id);
  return found == job_locks.end() ? nullptr : found->second.lock();
}

struct SelectsHook {
  std::mutex mu;
  SelectsChanged hook;
};

SelectsHook& selects_hook() {
  static SelectsHook hook;
  return hook;
}

// The name a problem line shows for a photo: its own file name, readable.
std::string shown_name(const fs::path& path) {
  const fs::path name = path.filename();
  return encode_utf8(decode_utf8_lossy(name.empty() ? path.string() : name.string()));
}


std::map<std::int64_t, std::optional<std::string>> stored_places(const std::vector<db::FileRow>& files) {
  std::map<std::int64_t, std::optional<std::string>> out;
  for (const auto& f : files) out.emplace(f.id, f.cull_place);
  return out;
}

// Carries the plan out: each move, then, once every folder the moves changed is flushed to the
// drive, the places of the photos that reached their targets. So no place is recorded, and no
// sort answers, for a move a power cut could still undo; and the drive takes one flush for each
// folder, not one for each photo. A photo that reached its target is recorded there even when
// its sidecar stayed behind, which gets a problem line of its own. A move that fails, or whose
// folders could not be flushed, is a problem of its photo (in `unplaced`), which then keeps its
// place (a photo left at its target that way is found there by the next sort). `places` follows
// what happened. False when the flush failed. A store error ends the sort at once. Before any
// place is recorded, the job's sidecars are marked as being written (db::SidecarMark::Writing),
// unless a mark is set already or the job writes none; `marked` says whether this did it.
Result<bool> carry_out(db::Store& store, const db::JobRecord& job, const fs::path& drive, const SortPlan& plan,
                       std::map<std::int64_t, std::optional<std::string>>& places,
                       std::vector<db::SortProblem>& unplaced, std::vector<std::string>& problems,
                       bool& marked) {
  const std::string& job_id = job.id;
  const pipeline::DestinationRoot root = job_drive_root(store, job_id, drive);
  FolderFlushes flushes;
  std::vector<const SortMove*> reached;
  for (const SortMove& move : plan.moves) {
    const MoveOutcome moved = move_with_sidecar(root, move.from, move.to, move.kind == FileKind::Raw, &flushes);
    if (moved.photo) {
      // A folder on the way swapped for a link is named as what stopped the move.
      const std::string why = moved.link.empty() ? moved.photo.message() : moved.link;
      unplaced.push_back({move.file_id, fmt::format("{}: {}{})", shown_name(move.from), kCouldNotMove, why)});
      places[move.file_id] = std::nullopt;
      continue;
    }
    reached.push_back(&move);
    if (moved.sidecar) {
      problems.push_back(
          fmt::format("{}: couldn't move its XMP sidecar ({})", shown_name(move.from), moved.sidecar.message()));
    }
  }
  // A sort stopped between a RAW photo's rename and its sidecar's leaves the sidecar behind. It
  // follows before the place is recorded, as in a move, so a stop in between is found again.
  for (const SortMove& found : plan.arrived) {
    if (found.kind != FileKind::Raw) continue;
    if (auto ec = move_sidecar_along(root, found.from, found.to, &flushes)) {
      problems.push_back(fmt::format("{}: couldn't move its XMP sidecar ({})", shown_name(found.from), ec.message()));
    }
  }
  const int flush_error = flushes.flush();
  if (const int err = flush_error; err != 0) {
    const std::string why = fmt::format("its folder couldn't be flushed to the drive: {}", std::strerror(err));
    for (const SortMove* move : reached) {
      unplaced.push_back({move->file_id, fmt::format("{}: {}{})", shown_name(move->from), kCouldNotMove, why)});
      places[move->file_id] = std::nullopt;
    }
    reached.clear();
  }
  std::vector<db::CullPlace> recorded;
  recorded.reserve(reached.size() + plan.place_records.size());
  for (const SortMove* move : reached) recorded.push_back({move->file_id, move->place});
  for (const PlaceRecord& record : plan.place_records) recorded.push_back({record.file_id, record.place});
  // Photos whose places are recorded owe their sidecars until the sort has written them: killed in
  // between, it would leave them in place with no sidecar, or one that says their old decision,
  // and nothing that tells a later start to write them. Marked after the moves, so that a long
  // write that holds the store holds none of them up.
  marked = false;
  if (!recorded.empty() && !job.select_first) {
    auto mark = db::sidecar_mark(store, job_id);
    if (!mark) return fail(mark.error());
    if (*mark == db::SidecarMark::None) {
      if (auto r = db::set_sidecar_mark(store, job_id, db::SidecarMark::Writing); !r) return fail(r.error());
      marked = true;
    }
  }
  if (auto r = db::set_cull_places(store, job_id, recorded); !r) return fail(r.error());
  for (const SortMove* move : reached) places[move->file_id] = move->place;
  return flush_error == 0;
}

Result<void> record_places(db::Store& store, const std::string& job_id, const std::vector<PlaceRecord>& records) {
  std::vector<db::CullPlace> places;
  places.reserve(records.size());
  for (const PlaceRecord& record : records) places.push_back({record.file_id, record.place});
  return db::set_cull_places(store, job_id, places);
}

// A sort stopped while it wrote a sidecar leaves the sidecar's temporary file in the photo's
// folder. Only sorts write in a job's place folders on the working drive, and this one holds the
// job's sort lock, so every such file there is abandoned.
void sweep_sidecar_temporaries(db::Store& store, const db::JobRecord& job, const std::vector<db::FileRow>& files,
                               const fs::path& drive) {
  std::set<fs::path> folders;
  for (const auto& f : files) {
    if (f.kind != FileKind::Raw) continue;
    const std::string_view name = f.dest_rel ? std::string_view(*f.dest_rel) : std::string_view(f.rel_path);
    for (const std::string_view place : {"selects", "others"}) {
      if (auto path = destination_file_path(drive, job, name, f.kind, place)) folders.insert(path->parent_path());
    }
  }
  // Reached as every write there reaches it.
  auto root = pipeline::hold_destination_root(job_drive_root(store, job.id, drive));
  if (!root) return;
  for (const fs::path& folder : folders) {
    auto held = root->open_below(folder.lexically_normal().lexically_relative(drive.lexically_normal()), false);
    if (held) (void)remove_abandoned_temporaries_at(held->fd());
  }
}

// The sort itself, under the job's sort lock; the hook is called by the caller afterwards.
Result<HandoffStatus> sort_locked(const HandoffJob& in, const fs::path& drive) {
  auto view = cull::build_cull_view(in.cull, in.store, in.previews_dir, in.job.id);
  if (!view) return fail(view.error());
  auto files = db::list_files(in.store, in.job.id);
  if (!files) return fail(files.error());
  auto sent_at = db::job_handoff_at(in.store, in.job.id);
  if (!sent_at) return fail(sent_at.error());

  std::vector<std::string> problems;
  std::map<std::int64_t, std::optional<std::string>> places;
  std::vector<db::SortProblem> unplaced;  // what this sort records with the photos
  std::set<std::int64_t> said;            // photos with a problem line of the plan's
  std::size_t plan_lines = 0;
  std::vector<db::SortProblem> away;  // photos not where their records say, found nowhere else
  bool planned = false;
  // A drive that did not keep the moves leaves photos at targets their records do not name yet:
  // a sidecar written by the record would land beside no photo. The next sort writes them.
  bool moves_flushed = true;
  if (!*sent_at) {
    auto before = db::read_job_state(in.store, in.job.id);
    if (!before) return fail(before.error());
    const std::string state = settled_state(in, *before, std::nullopt, *view);
    if (state == "off") return off_status();
    if (state == "waiting") {
      HandoffStatus waiting{.state = "waiting"};
      note_wait(in, *before, *view, waiting);
      if (auto r = fill_handoff_status(waiting, drive, in.job, *files, stored_places(*files), {}); !r) {
        return fail(r.error());
      }
      add_selects_copy(*before, waiting);
      return waiting;
    }
    const SortPlan plan =
        plan_sort(in.job, *files, view->photos, drive, false, same_photo_by_content(in.store, in.job.id),
                  Displaced::Look);
    planned = true;
    for (const auto& p : plan.problems) {
      problems.push_back(p.text);
      said.insert(p.file_id);
    }
    plan_lines = problems.size();
    places = plan.places;
    away = plan.vanished;
    bool marked = false;  // a whole sort's sidecar write settles the mark whoever set it
    auto carried = carry_out(in.store, in.job, drive, plan, places, unplaced, problems, marked);
    if (!carried) return fail(carried.error());
    moves_flushed = *carried;
  }
  const bool moves_failed = !unplaced.empty();

  files = db::list_files(in.store, in.job.id);
  if (!files) return fail(files.error());
  // A card's own sidecar that went along with its RAW photo: its record follows it, so the copy
  // the job verified is looked for where it now is (and made there again, if it ever must be).
  // Looked at on every sort, so one stopped between the sidecar's rename and this record is put
  // right by the next.
  const std::vector<PlaceRecord> followed = card_sidecars_to_follow(in.job, *files, drive);
  if (auto r = record_places(in.store, in.job.id, followed); !r) return fail(r.error());
  if (!followed.empty()) {
    files = db::list_files(in.store, in.job.id);
    if (!files) return fail(files.error());
  }
  // A sent job moved nothing: its places are the stored ones.
  if (!planned) places = stored_places(*files);
  // A photo moved away while nobody watched and found nowhere it could be put back from is not
  // sorted, and stays said until a sort finds it again. The plan looked for every photo it did
  // not move; a sent job's photos are looked for here.
  if (!planned) away = misplaced_photos(in.job, *files, drive);
  std::set<std::int64_t> failed;
  for (const auto& u : unplaced) failed.insert(u.file_id);
  for (db::SortProblem& gone : away) {
    if (said.contains(gone.file_id) || failed.contains(gone.file_id)) continue;
    places[gone.file_id] = std::nullopt;
    unplaced.push_back(std::move(gone));
  }
  // What this sort could not put in place is what the status says until the next sort.
  if (auto r = db::record_sort_problems(in.store, in.job.id, unplaced); !r) return fail(r.error());
  std::vector<std::string> lines;
  for (auto& u : unplaced) lines.push_back(std::move(u.text));
  problems.insert(problems.begin() + static_cast<std::ptrdiff_t>(plan_lines), lines.begin(), lines.end());

  // A sidecar not written, or that the drive could not be made to keep, is tried again by a later
  // sort, as a move is: the job's mark says it is owed until a whole sort keeps it.
  bool sidecars_kept = true;
  if (!in.job.select_first && moves_flushed) {
    sweep_sidecar_temporaries(in.store, in.job, *files, drive);
    sidecars_kept = write_sidecars_on_drive(in.store, in.job, *files, picks_of(view->photos), drive, problems,
                                            SidecarWrite::WholeSort);
  }

  sent_at = db::job_handoff_at(in.store, in.job.id);
  if (!sent_at) return fail(sent_at.error());
  auto after = db::read_job_state(in.store, in.job.id);
  if (!after) return fail(after.error());
  HandoffStatus status{.state = settled_state(in, *after, *sent_at, *view)};
  if (status.state == "off") return off_status();
  note_wait(in, *after, *view, status);
  // A sent job's sidecars are still written, and tried again as a sorted job's are.
  status.sort_retry = (status.state == "sorted" && moves_failed) ||
                      ((status.state == "sorted" || status.state == "sent") && !sidecars_kept);
  if (auto r = complete_status(in, *after, status, drive, *files, places, problems, *sent_at); !r) {
    return fail(r.error());
  }
  return status;
}

// The job's files in the groups of the `changed` photos (each group one sort_group_key: a photo,
// its RAW or JPEG partner, the card's own sidecar of its RAW file), in `files` order.
std::vector<db::FileRow> groups_of(const std::vector<db::FileRow>& files, const std::vector<std::int64_t>& changed) {
  std::set<std::string> keys;
  for (const auto& f : files) {
    if (std::ranges::binary_search(changed, f.id)) keys.insert(sort_group_key(f.rel_path));
  }
  std::vector<db::FileRow> out;
  if (keys.empty()) return out;
  for (const auto& f : files) {
    if (keys.contains(sort_group_key(f.rel_path))) out.push_back(f);
  }
  return out;
}

// The group's rows as the store has them now, in the group's order.
Result<std::vector<db::FileRow>> read_again(db::Store& store, const std::string& job_id,
                                            const std::vector<db::FileRow>& group) {
  std::vector<std::int64_t> ids;
  for (const auto& f : group) ids.push_back(f.id);
  return db::list_files_of(store, job_id, ids);
}

// The view's entries of the group's photos, each with the decision its stored word gives now.
Result<std::vector<cull::CullViewPhoto>> entries_now(db::Store& store, const std::string& job_id,
                                                     const cull::CullView& view,
                                                     const std::vector<db::FileRow>& group) {
  std::vector<cull::CullViewPhoto> out;
  for (const auto& f : group) {
    const auto entry = std::ranges::find(view.photos, f.id, &cull::CullViewPhoto::id);
    if (entry == view.photos.end()) continue;
    auto word = db::cull_override(store, job_id, f.id);
    if (!word) return fail(word.error());
    out.push_back(*entry);
    out.back().state = cull::effective_decision(*word, entry->ai_state);
  }
  return out;
}

// The changed photos' part of a sort, under the job's sort lock: the steps of sort_locked, over
// the photos' groups alone. `sorted` gets the ids of the files it looked at.
Result<ChangedSort> sort_changed_locked(const HandoffJob& in, const fs::path& drive, const cull::CullView& view,
                                        const std::vector<std::int64_t>& changed, std::vector<std::int64_t>& sorted) {
  auto sent_at = db::job_handoff_at(in.store, in.job.id);
  if (!sent_at) return fail(sent_at.error());
  auto before = db::read_job_state(in.store, in.job.id);
  if (!before) return fail(before.error());
  ChangedSort out{.state = settled_state(in, *before, *sent_at, view)};
  if (out.state == "waiting" || out.state == "off") return out;

  auto files = db::list_files(in.store, in.job.id);
  if (!files) return fail(files.error());
  std::vector<db::FileRow> group = groups_of(*files, changed);
  auto photos = entries_now(in.store, in.job.id, view, group);
  if (!photos) return fail(photos.error());

  std::vector<std::string>& problems = out.problems;
  std::vector<db::SortProblem> unplaced;
  std::set<std::int64_t> said;
  std::size_t plan_lines = 0;
  std::vector<db::SortProblem> away;
  const bool planned = !*sent_at;
  bool moves_flushed = true;  // as in sort_locked
  bool marked = false;        // the sidecar mark was set for this sort's places alone
  if (planned) {
    const SortPlan plan =
        plan_sort(in.job, group, *photos, drive, false, same_photo_by_content(in.store, in.job.id), Displaced::Look);
    for (const auto& p : plan.problems) {
      problems.push_back(p.text);
      said.insert(p.file_id);
    }
    plan_lines = problems.size();
    away = plan.vanished;
    auto places = plan.places;
    auto carried = carry_out(in.store, in.job, drive, plan, places, unplaced, problems, marked);
    if (!carried) return fail(carried.error());
    moves_flushed = *carried;
    auto again = read_again(in.store, in.job.id, group);
    if (!again) return fail(again.error());
    group = std::move(*again);
  }
  const std::vector<PlaceRecord> followed = card_sidecars_to_follow(in.job, group, drive);
  if (auto r = record_places(in.store, in.job.id, followed); !r) return fail(r.error());
  if (!followed.empty()) {
    auto again = read_again(in.store, in.job.id, group);
    if (!again) return fail(again.error());
    group = std::move(*again);
  }
  if (!planned) away = misplaced_photos(in.job, group, drive);
  std::set<std::int64_t> failed;
  for (const auto& u : unplaced) failed.insert(u.file_id);
  for (db::SortProblem& gone : away) {
    if (said.contains(gone.file_id) || failed.contains(gone.file_id)) continue;
    unplaced.push_back(std::move(gone));
  }
  for (const auto& f : group) sorted.push_back(f.id);
  if (auto r = db::record_sort_problems_of(in.store, in.job.id, sorted, unplaced); !r) return fail(r.error());
  std::vector<std::string> lines;
  for (auto& u : unplaced) lines.push_back(std::move(u.text));
  problems.insert(problems.begin() + static_cast<std::ptrdiff_t>(plan_lines), lines.begin(), lines.end());

  // Temporaries a stopped sort left are not looked for here: reading the whole of both place
  // folders would cost more than the move, and the job's next whole sort sweeps them. This
  // sort's own sidecars are written whole or not at all. Those it could not write or keep stay
  // owed in the job's mark, which the job's status reads as a whole sort to try again.
  if (!in.job.select_first && moves_flushed) {
    out.sidecars_owed = !write_sidecars_on_drive(in.store, in.job, group, picks_of(*photos), drive, problems,
                                                 SidecarWrite::ChangedPhotos);
    // Its own sidecars written, this sort owes nothing for its places any more; a mark that
    // cannot be cleared only has the next start sort the job again.
    if (marked && !out.sidecars_owed) (void)db::set_sidecar_mark(in.store, in.job.id, db::SidecarMark::None);
  }

  sent_at = db::job_handoff_at(in.store, in.job.id);
  if (!sent_at) return fail(sent_at.error());
  auto after = db::read_job_state(in.store, in.job.id);
  if (!after) return fail(after.error());
  out.state = settled_state(in, *after, *sent_at, view);
  if ((out.state == "sorted" || out.state == "sent") && after->verdicts.selects_copy_requested) {
    auto stale = any_selects_drive_stale(in.store, in.job.id, after->destinations);
    if (!stale) return fail(stale.error());
    out.mirror_pending = *stale;
  }
  return out;
}

}  // namespace

bool whole_sort_under_way(std::string_view job_id) {
  const auto job_lock = existing_sort_lock(job_id);
  return job_lock && job_lock->whole.load() > 0;
}

std::optional<SortHold> hold_off_sorts(std::string_view job_id) {
  SortHold hold;
  auto job_lock = job_sort_lock(job_id);
  std::shared_lock lock(job_lock->mu, std::defer_lock);
  // A sort of a few changed photos holds the lock for moments: it is waited for. A whole sort
  // may hold it for minutes.
  while (!lock.try_lock()) {
    if (job_lock->whole.load() > 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (job_lock->whole.load() > 0) return std::nullopt;
  hold.owner = std::move(job_lock);
  hold.lock = std::move(lock);
  return hold;
}

bool begin_sort(HandoffSorts& sorts, const std::string& job_id) {
  std::lock_guard lock(sorts.mu);
  return sorts.jobs.insert(job_id).second;
}

void finish_sort(HandoffSorts& sorts, const std::string& job_id) {
  std::lock_guard lock(sorts.mu);
  sorts.jobs.erase(job_id);
}

bool sort_running(HandoffSorts& sorts, const std::string& job_id) {
  std::lock_guard lock(sorts.mu);
  return sorts.jobs.contains(job_id);
}

void note_sort_outcome(HandoffSorts& sorts, const std::string& job_id, bool fell_short, Clock::SteadyTime now) {
  std::lock_guard lock(sorts.mu);
  if (!fell_short) {
    sorts.retries.erase(job_id);
    return;
  }
  HandoffSorts::Retry& retry = sorts.retries[job_id];
  Clock::Duration wait = kFirstSortRetry;
  for (int i = 0; i < retry.short_sorts && wait < kLongestSortRetry; ++i) wait *= 2;
  ++retry.short_sorts;
  retry.not_before = now + std::min(wait, kLongestSortRetry);
}

bool sort_may_start(HandoffSorts& sorts, const std::string& job_id, Clock::SteadyTime now) {
  std::lock_guard lock(sorts.mu);
  const auto found = sorts.retries.find(job_id);
  return found == sorts.retries.end() || now >= found->second.not_before;
}

bool sort_fell_short(const Result<HandoffStatus>& result) { return !result || result->sort_retry; }

void install_selects_changed_hook(SelectsChanged hook) {
  auto& h = selects_hook();
  std::lock_guard lock(h.mu);
  h.hook = std::move(hook);
}

void on_selects_changed(db::Store& store, const db::JobRecord& job, MovedFiles moved) {
  SelectsChanged hook;
  {
    auto& h = selects_hook();
    std::lock_guard lock(h.mu);
    hook = h.hook;
  }
  if (hook) hook(store, job, moved);
}

Result<HandoffStatus> sort_into_places(const HandoffJob& in) {
  const auto drive = working_drive(in.destinations);
  if (!in.job.cull || !drive) {
    on_selects_changed(in.store, in.job);
    return off_status();
  }
  Result<HandoffStatus> status = [&] {
    const auto job_lock = job_sort_lock(in.job.id);
    // Counted from before the wait: a status made meanwhile says the job waits for this sort.
    ++job_lock->whole;
    struct Done {
      JobSortLock& lock;
      ~Done() { --lock.whole; }
    } done{*job_lock};
    std::lock_guard hold(job_lock->mu);
    return sort_locked(in, *drive);
  }();
  if (status) on_selects_changed(in.store, in.job);
  return status;
}

Result<ChangedSort> sort_changed_photos(const HandoffJob& in, const cull::CullView& view,
                                        const std::vector<std::int64_t>& files) {
  const auto drive = working_drive(in.destinations);
  if (!in.job.cull || !drive) return ChangedSort{.state = "off"};
  std::vector<std::int64_t> changed = files;
  std::ranges::sort(changed);
  std::vector<std::int64_t> sorted;
  Result<ChangedSort> outcome = [&] {
    const auto job_lock = job_sort_lock(in.job.id);
    std::lock_guard hold(job_lock->mu);
    return sort_changed_locked(in, *drive, view, changed, sorted);
  }();
  if (outcome && !sorted.empty()) {
    std::ranges::sort(sorted);
    on_selects_changed(in.store, in.job, sorted);
  }
  return outcome;
}

void run_handoff_sort(SortThreadJob work) {
  // The job leaves the registry however the sort ends, or no later poll could sort it again.
  struct Finish {
    SortThreadJob& work;
    ~Finish() { finish_sort(*work.sorts, work.job.id); }
  } finish{work};
  try {
    cull::drop_cull_picks(*work.cull, work.job.id);
    const Result<HandoffStatus> sorted =
        work.handoff.sort(HandoffJob{*work.store, work.destinations, work.job, *work.cull, work.previews_dir});
    // Noted before the job leaves the registry, so no poll in between starts the same sort again.
    note_sort_outcome(*work.sorts, work.job.id, sort_fell_short(sorted), work.clock->steady_now());
    if (!sorted) fmt::print(stderr, "handoff: the sort of job {} failed: {}\n", work.job.id, sorted.error().text());
    work.handoff.start_mirror(work.store, work.destinations, work.job, work.cull, work.previews_dir);
    if (work.sorted) work.sorted();
  } catch (const std::exception& e) {
    // Nobody waits for this thread's answer; the next poll shows where the drive stands.
    note_sort_outcome(*work.sorts, work.job.id, true, work.clock->steady_now());
    fmt::print(stderr, "handoff: the sort of job {} stopped: {}\n", work.job.id, e.what());
  }
}

std::vector<PhotoPick> picks_of(const std::vector<cull::CullViewPhoto>& photos) {
  std::vector<PhotoPick> out;
  out.reserve(photos.size());
  for (const auto& p : photos) {
    PhotoPick pick;
    pick.file_id = static_cast<std::uint64_t>(p.id);
    pick.state = p.state;
    pick.reasons = p.reasons;
    pick.moment = p.moment;
    if (p.people_count && *p.people_count > 0) pick.people = static_cast<std::uint32_t>(*p.people_count);
    pick.stack = static_cast<std::uint32_t>(p.stack_id);
    pick.score = p.score;
    out.push_back(std::move(pick));
  }
  return out;
}

}  // namespace tarnwick::handoff
