// Commands that measure the internet connection for live publishing.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> speed_commands();

}  // namespace tarnwick
