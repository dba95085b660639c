/*
 * Reduces a hand-off status to the few states the uploader acts on, and builds the callback that
 * fetches that status for a job.
 */
#include "originals/handoff_reader.h"

#include <utility>

namespace tarnwick::originals {

HandoffState originals_handoff_state(const handoff::HandoffStatus& status) {
  if (status.state == "sent") return HandoffState::Sent;
  if (status.state == "off") return HandoffState::Off;
  // A "short" status with a sort still pending falls through to Waiting.
  if (handoff::sorted_or_short(status.state) && !status.sort_pending) return HandoffState::Sorted;
  return HandoffState::Waiting;
}

std::function<Result<HandoffState>(const db::JobRecord&)> originals_handoff_reader(
    const OriginalsContext& state, std::vector<std::string> destinations) {
  // Captures members one by one instead of the context reference, which could dangle once the
  // callback is stored.
  return [status = state.handoff.status, store = state.jobs.store, cull = state.cull, previews_dir = state.previews_dir,
          destinations = std::move(destinations)](const db::JobRecord& job) -> Result<HandoffState> {
    auto found = status(handoff::HandoffJob{*store, destinations, job, *cull, previews_dir});
    if (!found) return fail(found.error());
    return originals_handoff_state(*found);
  };
}

}  // namespace tarnwick::originals
