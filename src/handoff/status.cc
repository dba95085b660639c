#include "handoff/status.h"

#include "cull/cull_view.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "handoff/sort_plan.h"

namespace tarnwick::handoff {

HandoffStatus off_status() { return HandoffStatus{.state = "off"}; }

Result<void> add_selects_copy(db::Store& store, const db::JobRecord& job, HandoffStatus& status) {
  status.select_first = job.select_first;
  auto requested = selects_copy_requested(store, job);
  if (!requested) return fail(requested.error());
  status.copy_requested = *requested;
  auto progress = db::destination_progress(store, job.id);
  if (!progress) return fail(progress.error());
  status.copy.reset();
  const db::DestinationCounts* slowest = nullptr;
  std::uint64_t failed = 0;
  for (const auto& d : *progress) {
    if (d.role != db::DestinationRole::Selects) continue;
    if (slowest == nullptr || d.verified < slowest->verified) slowest = &d;
    failed += static_cast<std::uint64_t>(d.failed);
  }
  if (slowest != nullptr) {
    status.copy = CopyProgress{static_cast<std::uint64_t>(slowest->verified), failed,
                               static_cast<std::uint64_t>(slowest->total)};
  }
  return {};
}

Result<std::string> settled_state(const HandoffJob& in, const std::optional<std::string>& sent_at,
                                  const cull::CullView& view) {
  if (sent_at) return std::string("sent");
  auto busy = job_busy(in.store, in.job, in.cull, view.counts.pending, view.counts.judging);
  if (!busy) return fail(busy.error());
  return std::string(*busy ? "waiting" : "sorted");
}

Result<void> complete_status(const HandoffJob& in, HandoffStatus& status, const std::filesystem::path& drive,
                             const std::vector<db::FileRow>& files,
                             const std::map<std::int64_t, std::optional<std::string>>& places,
                             const std::vector<std::string>& problems, const std::optional<std::string>& sent_at) {
  auto destinations = db::list_destinations(in.store, in.job.id);
  if (!destinations) return fail(destinations.error());
  auto requested = selects_copy_requested(in.store, in.job);
  if (!requested) return fail(requested.error());
  if (status.state != "waiting" && *requested) {
    auto stale = any_selects_drive_stale(in.store, in.job.id, *destinations);
    if (!stale) return fail(stale.error());
    status.mirror_pending = *stale;
  }
  if (auto r = fill_handoff_status(status, drive, in.job, files, places, problems); !r) return fail(r.error());
  status.sent_at = sent_at;
  return add_selects_copy(in.store, in.job, status);
}

Result<HandoffStatus> handoff_status(const HandoffJob& in) {
  const auto drive = working_drive(in.destinations);
  if (!in.job.cull || !drive) return off_status();

  auto view = cull::build_cull_view(in.cull, in.store, in.previews_dir, in.job.id);
  if (!view) return fail(view.error());
  auto files = db::list_files(in.store, in.job.id);
  if (!files) return fail(files.error());
  auto sent_at = db::job_handoff_at(in.store, in.job.id);
  if (!sent_at) return fail(sent_at.error());

  const SortPlan plan = plan_sort(in.job, *files, view->photos, *drive, sent_at->has_value(),
                                  same_photo_by_content(in.store, in.job.id));

  sent_at = db::job_handoff_at(in.store, in.job.id);
  if (!sent_at) return fail(sent_at.error());
  auto state = settled_state(in, *sent_at, *view);
  if (!state) return fail(state.error());
  HandoffStatus status{.state = *state};
  status.sort_pending = status.state == "sorted" && (!plan.moves.empty() || !plan.place_records.empty());
  if (auto r = complete_status(in, status, *drive, *files, plan.places, plan.problems, *sent_at); !r) {
    return fail(r.error());
  }
  return status;
}

}  // namespace tarnwick::handoff
