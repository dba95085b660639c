// Commands about jobs once they exist: the snapshot, the lists, the source guard and the
// controls (pause, stop, resume, retry, discard, hide).
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> job_control_commands();

}  // namespace tarnwick
