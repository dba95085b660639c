#include "handoff/status.h"

#include "cull/cull_view.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/in_step.h"
#include "handoff/sort.h"
#include "handoff/sort_plan.h"

namespace tarnwick::handoff {

HandoffStatus off_status() { return HandoffStatus{.state = "off"}; }

void add_selects_copy(const db::JobState& state, HandoffStatus& status) {
  status.select_first = state.job.select_first;
  status.copy_requested = state.verdicts.selects_copy_requested;
  status.copy.reset();
  const db::DestinationCounts* slowest = nullptr;
  std::uint64_t failed = 0;
  for (const auto& d : state.destinations) {
    if (d.role != db::DestinationRole::Selects) continue;
    if (slowest == nullptr || d.verified < slowest->verified) slowest = &d;
    failed += static_cast<std::uint64_t>(d.failed);
  }
  if (slowest != nullptr) {
    status.copy = CopyProgress{static_cast<std::uint64_t>(slowest->verified), failed,
                               static_cast<std::uint64_t>(slowest->total)};
  }
}

std::string settled_state(const HandoffJob& in, const db::JobState& state, const std::optional<std::string>& sent_at,
                          const cull::CullView& view) {
  if (sent_at) return "sent";
  if (!job_busy(state, in.cull, view.counts.pending, view.counts.judging)) return "sorted";
  // A discarded job never runs again: the copies it still owes and the photos it never culled
  // will not come, and a wait for them would never end. There is nothing to wait for, and
  // nothing of it is sorted.
  return state.job.status == "discarded" ? "off" : "waiting";
}

void note_wait(const HandoffJob& in, const db::JobState& state, const cull::CullView& view, HandoffStatus& status) {
  status.judged = view.counts.judged;
  status.judging = view.counts.judging;
  status.counts = view.counts;
  if (status.state == "waiting") status.waiting_for = busy_with(state, in.cull, view.counts.pending, view.counts.waiting_model, view.counts.judging);
}

Result<void> complete_status(const HandoffJob& in, const db::JobState& state, HandoffStatus& status,
                             const std::filesystem::path& drive, const std::vector<db::FileRow>& files,
                             const std::map<std::int64_t, std::optional<std::string>>& places,
                             const std::vector<std::string>& problems, const std::optional<std::string>& sent_at) {
  if (status.state != "waiting" && state.verdicts.selects_copy_requested) {
    auto stale = any_selects_drive_stale(in.store, in.job.id, state.destinations);
    if (!stale) return fail(stale.error());
    status.mirror_pending = *stale;
  }
  if (auto r = fill_handoff_status(status, drive, in.job, files, places, problems); !r) return fail(r.error());
  // "sorted" is the word for a job whose every photo is in its place: the page, and whoever reads
  // the status, must not take one that left photos behind for done.
  if (status.state == "sorted" && status.not_sorted > 0) status.state = "short";
  status.sent_at = sent_at;
  add_selects_copy(state, status);
  return {};
}

namespace {

// The status while a whole sort of the job runs: its photos are being moved, and their places are
// recorded only once all are moved. A plan would find every photo moved so far at its target
// with its old place still stored, and look at each of them (asking the store for its size and
// digest, reading the whole file) to tell what the sort will record a moment later; the status of
// a large job beside its sort took as long as the sort. The job is "waiting" for the sort (or for
// what it waited for anyway), with the places as stored and no problems. (A sent job's plan
// moves nothing and looks at nothing of that kind: it is planned as ever.)
Result<HandoffStatus> status_beside_sort(const HandoffJob& in, const std::filesystem::path& drive,
                                         const cull::CullView& view, const std::vector<db::FileRow>& files,
                                         const std::optional<std::string>& sent_at) {
  auto state = db::read_job_state(in.store, in.job.id);
  if (!state) return fail(state.error());
  HandoffStatus status{.state = settled_state(in, *state, sent_at, view)};
  if (status.state == "off") return off_status();
  status.state = "waiting";
  note_wait(in, *state, view, status);
  if (status.state == "waiting" && status.waiting_for.empty()) status.waiting_for = "sort";
  std::map<std::int64_t, std::optional<std::string>> places;
  for (const auto& f : files) places.emplace(f.id, f.cull_place);
  if (auto r = complete_status(in, *state, status, drive, files, places, {}, sent_at); !r) return fail(r.error());
  return status;
}

// The status of a culled job with a working drive, as the store and the drive show it now.
Result<HandoffStatus> status_now(const HandoffJob& in, const std::filesystem::path& drive) {
  // Taken before anything is read, so that no sort moves a photo between the reads of the store
  // and the looks at the drive.
  const std::optional<SortHold> hold = hold_off_sorts(in.job.id);
  auto view = cull::build_cull_view(in.cull, in.store, in.previews_dir, in.job.id);
  if (!view) return fail(view.error());
  auto files = db::list_files(in.store, in.job.id);
  if (!files) return fail(files.error());
  auto sent_at = db::job_handoff_at(in.store, in.job.id);
  if (!sent_at) return fail(sent_at.error());
  if (!hold && !sent_at->has_value()) return status_beside_sort(in, drive, *view, *files, *sent_at);

  const SortPlan plan = plan_sort(in.job, *files, view->photos, drive, sent_at->has_value(),
                                  same_photo_by_content(in.store, in.job.id),
                                  in.check_files ? Displaced::Check : Displaced::Ignore);

  // Read again after the plan, which looks at every photo on the drive.
  sent_at = db::job_handoff_at(in.store, in.job.id);
  if (!sent_at) return fail(sent_at.error());
  auto state = db::read_job_state(in.store, in.job.id);
  if (!state) return fail(state.error());
  HandoffStatus status{.state = settled_state(in, *state, *sent_at, *view)};
  if (status.state == "off") return off_status();
  note_wait(in, *state, *view, status);
  // A sent job is never rearranged, but a sort still finds out which of its photos are missing.
  status.sort_pending = (status.state == "sorted" && has_fresh_work(plan)) ||
                        (status.state == "sent" && !plan.out_of_step.empty());
  // Said whatever the state: a job that waits now still has these photos away once it is done.
  status.photos_out_of_step = !plan.out_of_step.empty();
  // Sidecars a sort could not write or keep are owed until a whole sort writes them: a sent job's
  // too, whose sorts still write them.
  auto sidecars = db::sidecar_mark(in.store, in.job.id);
  if (!sidecars) return fail(sidecars.error());
  const bool sidecars_owed = *sidecars == db::SidecarMark::Owed && !in.job.select_first &&
                             (status.state == "sorted" || status.state == "sent");
  status.sort_retry = (status.state == "sorted" && has_failed_moves(plan)) || sidecars_owed;
  std::vector<std::string> problems;
  for (const auto& p : plan.problems) problems.push_back(p.text);
  problems.insert(problems.end(), plan.recorded.begin(), plan.recorded.end());
  if (sidecars_owed) problems.emplace_back(kSidecarsOwed);
  if (auto r = complete_status(in, *state, status, drive, *files, plan.places, problems, *sent_at); !r) {
    return fail(r.error());
  }
  return status;
}

}  // namespace

Result<HandoffStatus> handoff_status(const HandoffJob& in) {
  const auto drive = working_drive(in.destinations);
  if (!in.job.cull || !drive) return off_status();
  // A change of a photo that its command has answered is on its way to the drive: the status
  // describes the drive once it has followed.
  return read_in_step(in.job.id, [&] { return status_now(in, *drive); });
}

}  // namespace tarnwick::handoff
