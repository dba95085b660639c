#include "handoff/handoff.h"

#include "db/files.h"
#include "db/jobs.h"
#include "handoff/mirror.h"

namespace tarnwick::handoff {

Json handoff_status_json(const HandoffStatus& status) {
  auto folder = [](const std::optional<PlaceFolder>& f) {
    return f ? Json{{"path", f->path}, {"photos", f->photos}} : Json(nullptr);
  };
  Json out = Json::object();
  out["state"] = status.state;
  out["selects"] = folder(status.selects);
  out["others"] = folder(status.others);
  out["notSorted"] = status.not_sorted;
  out["problems"] = status.problems;
  out["sentAt"] = status.sent_at ? Json(*status.sent_at) : Json(nullptr);
  out["selectFirst"] = status.select_first;
  out["copyRequested"] = status.copy_requested;
  out["copy"] = status.copy ? Json{{"done", status.copy->done}, {"failed", status.copy->failed},
                                   {"total", status.copy->total}}
                            : Json(nullptr);
  return out;
}


Handoff this_version_handoff() { return Handoff{&handoff_status, &sort_into_places, &start_selects_mirror}; }

Result<void> keep_sorted_job_in_step(const Handoff& handoff, const std::shared_ptr<db::Store>& store,
                                     const std::shared_ptr<cull::CullState>& cull,
                                     const std::filesystem::path& previews_dir, std::string_view job_id) {
  // A job that cannot be read has nothing on disk to follow; the caller's view reports it.
  auto job = db::load_job(*store, job_id);
  if (!job || !job->cull) return {};
  auto destinations = db::destination_paths(*store, job_id);
  if (!destinations) return fail(destinations.error());
  const HandoffJob request{*store, *destinations, *job, *cull, previews_dir};
  auto status = handoff.status(request);
  if (!status) return fail(status.error());
  if (status->state != "sorted" && status->state != "sent") return {};
  auto sorted = handoff.sort(request);
  if (!sorted) return fail(sorted.error());
  if (sorted->mirror_pending) handoff.start_mirror(store, *destinations, *job, cull, previews_dir);
  return {};
}

}  // namespace tarnwick::handoff
