// The cull page's view of one job, as a command.
#pragma once

#include <span>
#include <string>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> cull_view_commands();

// The job's cull view (counts, stacks, one entry per scored photo), built on the blocking pool.
// Fails with the store's sentence (an unknown job with the store's no-row sentence), or with
// "Cull view crashed: " and the cause when the build itself broke down.
Result<Json> cull_view(AppState& state, std::string job_id);

}  // namespace tarnwick
