// The hand-off commands that take a culled job's selects off the computer: copying them onto the
// selects drive (select-first jobs) and handing the job to Lightroom.
#pragma once

#include <span>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "handoff/handoff.h"
#include "util/error.h"

namespace tarnwick {

std::span<const CommandSpec> selects_commands();

// The user's request to copy a select-first job's selects: refuses a job that copied the whole
// card ("This job already copied the whole card."), then sorts the job's places and refuses one
// whose hand-off is "off" or "waiting" or whose Selects folder is empty; otherwise stamps the
// first request's time, starts the selects mirror and gives the job's hand-off status. Blocking.
Result<handoff::HandoffStatus> copy_selects_blocking(AppState& state, const std::string& job_id);

// Writes the Lightroom hand-off request of a sorted job into the "Tarnwick/lightroom/pending"
// folder of the user's data folder, stamps handoff_at and gives the status, now "sent"; a job
// whose Selects folder holds no photo is refused, as there is nothing to hand over. Restarts
// the selects mirror when a selects drive is out of step. Once its sort has run, has the job's
// originals uploader look again. Blocking.
Result<handoff::HandoffStatus> send_to_lightroom_blocking(AppState& state, platform::AppHandle& handle,
                                                          const std::string& job_id);

// The commands' bodies on the blocking pool, answering the status as the page reads it.
Result<Json> copy_selects(AppState& state, std::string job_id);
Result<Json> send_to_lightroom(AppState& state, platform::AppHandle& handle, std::string job_id);

}  // namespace tarnwick
