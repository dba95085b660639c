// Commands that read a source ahead of a job: scan, warm-up, events and thumbnails.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> source_commands();

}  // namespace tarnwick
