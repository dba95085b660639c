#include "handoff/catch_up.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "cull/picks.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/sort_plan.h"

namespace tarnwick::handoff {
namespace {

// Whether one of the job's selects destinations is out of step; a question that fails counts as
// in step for that destination.
bool selects_drive_out_of_step(db::Store& store, const std::string& job_id) {
  auto destinations = db::list_destinations(store, job_id);
  if (!destinations) return false;
  for (const auto& d : *destinations) {
    if (d.role != db::DestinationRole::Selects) continue;
    auto stale = db::selects_destination_stale(store, job_id, d.idx);
    if (stale && *stale) return true;
  }
  return false;
}

// Whether a sorted job's working drive disagrees with its records: a photo not where its record
// says (moved by hand while the application was closed, or by a sort that was stopped between a
// move and its record), or one the last sort could not put in place. A job never sorted, and a
// drive that is not there, disagree with nothing.
bool working_drive_out_of_step(db::Store& store, const db::JobRecord& job, const std::vector<std::string>& destinations) {
  const auto drive = working_drive(destinations);
  if (!drive) return false;
  auto files = db::list_files(store, job.id);
  if (!files) return false;
  if (std::ranges::any_of(*files, [](const db::FileRow& f) { return f.sort_problem.has_value(); })) return true;
  if (std::ranges::none_of(*files, [](const db::FileRow& f) { return f.cull_place.has_value(); })) return false;
  return !misplaced_photos(job, *files, *drive).empty();
}

bool is_active_status(const std::string& status) {
  return status == "paused" || status == "queued" || status == "running";
}

}  // namespace

void selects_catch_up_pass(const CatchUpInputs& in, std::stop_token stop) {
  auto jobs = db::culled_job_ids(*in.store);
  if (!jobs) return;
  for (const std::string& id : *jobs) {
    if (stop.stop_requested()) return;
    auto job = db::load_job(*in.store, id);
    if (!job || is_active_status(job->status)) continue;
    auto destinations = db::destination_paths(*in.store, id);
    if (!destinations) continue;
    // A whole sort also sweeps what sidecar writes cut off by a kill left, and writes the
    // sidecars a sort before could not.
    auto sidecars = db::sidecar_mark(*in.store, id);
    if (!selects_drive_out_of_step(*in.store, id) && !working_drive_out_of_step(*in.store, *job, *destinations) &&
        !(sidecars && *sidecars != db::SidecarMark::None)) {
      continue;
    }
    try {
      in.blocking
          ->submit([&in, &id, &job, &destinations] {
            drop_cull_picks(*in.cull, id);
            // The mirror is asked for whatever the sort answered: it compares the selects drive
            // with the stored places on its own.
            (void)in.handoff.sort(HandoffJob{*in.store, *destinations, *job, *in.cull, in.previews_dir});
            in.handoff.start_mirror(in.store, *destinations, *job, in.cull, in.previews_dir);
          })
          .get();
    } catch (const std::exception&) {
      // The re-sort failed as a whole (or the pool is shutting down): on to the next job.
    }
  }
}

void culled_jobs_pass(const CatchUpInputs& inputs, const Clock& clock, std::stop_token stop) {
  if (!clock.sleep_for(kCatchUpDelay, stop)) return;
  selects_catch_up_pass(inputs, stop);
}

}  // namespace tarnwick::handoff
