#include "originals/handoff_reader.h"

#include <utility>

namespace tarnwick::originals {

originals::HandoffState originals_handoff_state(const handoff::HandoffStatus& status) {
  if (status.state == "sent") return originals::HandoffState::Sent;
  if (status.state == "off") return originals::HandoffState::Off;
  if (status.state == "sorted" && !status.sort_pending) return originals::HandoffState::Sorted;
  return originals::HandoffState::Waiting;
}

std::function<Result<originals::HandoffState>(const db::JobRecord&)> originals_handoff_reader(
    const AppState& state, std::vector<std::string> destinations) {
  return [status = state.handoff.status, store = state.store, cull = state.cull, previews_dir = state.previews_dir,
          destinations = std::move(destinations)](const db::JobRecord& job) -> Result<originals::HandoffState> {
    auto found = status(handoff::HandoffJob{*store, destinations, job, *cull, previews_dir});
    if (!found) return fail(found.error());
    return originals_handoff_state(*found);
  };
}

}  // namespace tarnwick::originals
