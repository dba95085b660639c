// Commands of the Plumeris gallery feature: signing in (password or browser approval) and out, the
// account, galleries, collections, share links, and the service's pages in the browser.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> gallery_commands();

}  // namespace tarnwick
