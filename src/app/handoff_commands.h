// The hand-off commands that report and sort a culled job's working drive.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> handoff_commands();

// The job's hand-off status. When a finished job's drive still needs sorting and no "cull-sort"
// thread runs for it, starts one and answers "waiting" at once; moves that the last sort could not
// make are tried again the same way, but only once the wait after a sort that fell short has
// passed on the application's clock (handoff::note_sort_outcome). Starts the selects mirror when
// a selects drive disagrees with the selection. Once the sort has run, the job's originals
// uploader looks again. `opened`: the page has just opened the job; every photo is then looked
// for where its record says, and one that is not there has the job sorted again at once (which
// puts it back, or says it is missing), whatever the wait.
Result<Json> cull_handoff(AppState& state, platform::AppHandle& handle, std::string job_id,
                          std::optional<bool> opened);

// Sorts the job's working drive now, from freshly decided picks, whatever the poll's wait, and
// answers the status after (its outcome sets the poll's wait like any sort's);
// starts the selects mirror when a selects drive then disagrees with the selection, and has the
// job's originals uploader look again.
Result<Json> sort_cull(AppState& state, platform::AppHandle& handle, std::string job_id);

// Asks the job's RAW originals uploader for another pass (starting it when none runs): split
// and selects originals go up only once the working drive is sorted, so every sort that a
// command makes is followed by this. Does nothing for a job that cannot be loaded.
void wake_originals_uploader(AppState& state, platform::AppHandle& handle, const std::string& job_id);

}  // namespace tarnwick
