#include "app/update_commands.h"

#include "updater/check.h"
#include "updater/status.h"

namespace tarnwick {

Result<Json> update_status(AppState& state) {
  return updater::update_status_json(updater::current_update_status(*state.updates));
}

Result<Json> check_for_updates(AppState& state, platform::AppHandle& handle) {
  auto updates = state.updates;
  return updater::update_status_json(updater::check_for_update(*updates, handle, clock_of(state), kVersion));
}

Result<Json> download_update(AppState& state, platform::AppHandle& handle) {
  auto updates = state.updates;
  auto status = updater::download_update_file(*updates, handle, clock_of(state));
  if (!status) return fail(status.error());
  return updater::update_status_json(*status);
}

namespace {

// The check and the download wait on the update host, so they run with the other commands that
// wait on a remote party.
constexpr CommandSpec kUpdateCommands[] = {
    command<&update_status>("update_status", Mode::Sync),
    command<&check_for_updates>("check_for_updates", Mode::Network),
    command<&download_update>("download_update", Mode::Network),
};

}  // namespace

std::span<const CommandSpec> update_commands() { return kUpdateCommands; }

}  // namespace tarnwick
