// The updater's configuration of this build.
#pragma once

#include <memory>

#include "updater/status.h"

namespace tarnwick::updater {

// The shared Updates with the built-in feed address and public key (replaced at run time by
// TARNWICK_UPDATE_FEED and TARNWICK_UPDATE_PUBLIC_KEY, and the feed's certificate authorities by
// TARNWICK_UPDATE_CA), the status "idle" and an empty slot. A build without a public key has no
// configuration and the status "notConfigured" from the start, which a check answers too. Never
// fails.
std::shared_ptr<Updates> configure_updater();

}  // namespace tarnwick::updater
