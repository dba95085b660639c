// Commands that make new jobs: the folder plan the new-job page shows, and the job start.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> job_commands();

}  // namespace tarnwick
