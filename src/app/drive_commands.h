// Commands about cards and drives: the card list, drive details, safe eject, speed tests.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> drive_commands();

}  // namespace tarnwick
