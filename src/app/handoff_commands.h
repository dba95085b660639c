// The hand-off commands that report and sort a culled job's working drive.
#pragma once

#include <span>
#include <string>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> handoff_commands();

// The job's hand-off status. When a finished job's drive still needs sorting and no "cull-sort"
// thread runs for it, starts one and answers "waiting" at once; starts the selects mirror when a
// selects drive disagrees with the selection.
Result<Json> cull_handoff(AppState& state, std::string job_id);

// Sorts the job's working drive now, from freshly decided picks, and answers the status after;
// starts the selects mirror when a selects drive then disagrees with the selection.
Result<Json> sort_cull(AppState& state, std::string job_id);

}  // namespace tarnwick
