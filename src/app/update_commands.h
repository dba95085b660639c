// Commands of the updater, and the "update-status" event they drive.
#pragma once

#include <span>

#include "app/dispatcher.h"

namespace tarnwick {

std::span<const CommandSpec> update_commands();

// update_status: the stored status, read at once (never waits for a running check or download).
Result<Json> update_status(AppState& state);
// check_for_updates: the feed's answer as a status; a problem is a "failed" status, never an error.
Result<Json> check_for_updates(AppState& state, platform::AppHandle& handle);
// download_update: the pending update's package, verified and kept; "Check for updates first"
// when no check found one.
Result<Json> download_update(AppState& state, platform::AppHandle& handle);
// install_update: refuses while a job runs; otherwise hands the downloaded package to the apply
// mode and ends the application, so it answers only with a refusal or a failure.
Result<void> install_update(AppState& state, platform::AppHandle& handle);

}  // namespace tarnwick
