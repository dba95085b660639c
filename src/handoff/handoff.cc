/*
 * Writes a hand-off status as the page's JSON and binds the hand-off's free functions into the
 * `Handoff` value its callers go through.
 */
#include "handoff/handoff.h"

#include "handoff/mirror.h"

namespace tarnwick::handoff {

bool sorted_or_short(std::string_view state) { return state == "sorted" || state == "short"; }

Json handoff_status_json(const HandoffStatus& status) {
  // An absent folder becomes null, so its key is still written; both arms are Json because the
  // conditional needs one type.
  auto folder = [](const std::optional<PlaceFolder>& f) {
    return f ? Json{{"path", f->path}, {"photos", f->photos}} : Json(nullptr);
  };
  Json out = Json::object();
  out["state"] = status.state;
  out["selects"] = folder(status.selects);
  out["others"] = folder(status.others);
  out["notSorted"] = status.not_sorted;
  out["notSortedText"] = status.not_sorted_text;
  out["problems"] = status.problems;
  out["sentAt"] = status.sent_at ? Json(*status.sent_at) : Json(nullptr);
  out["selectFirst"] = status.select_first;
  out["copyRequested"] = status.copy_requested;
  out["copy"] = status.copy ? Json{{"done", status.copy->done}, {"failed", status.copy->failed},
                                   {"total", status.copy->total}}
                            : Json(nullptr);
  out["waitingFor"] = status.waiting_for;
  out["judged"] = status.judged;
  out["judging"] = status.judging;
  out["counts"] = status.counts ? cull::cull_counts_json(*status.counts) : Json(nullptr);
  return out;
}

Handoff this_version_handoff() {
  // Filled by position, so the order must match the fields of `Handoff`. The first two share a
  // signature: swapped, they would still compile, and asking for a status would move photos.
  return Handoff{&handoff_status, &sort_into_places, &start_selects_mirror, &sort_changed_photos};
}

}  // namespace tarnwick::handoff
