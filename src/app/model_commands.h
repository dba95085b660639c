// Commands about the culling models.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> model_commands();

// The state of the cull and judge models, in that order, as the registry holds it now:
// [{"id", "state": {"state", "message"?}}]. It only reads.
Result<Json> model_status(AppState& state);

}  // namespace tarnwick
