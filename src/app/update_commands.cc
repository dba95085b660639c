#include "app/update_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "jobs/registry.h"
#include "updater/check.h"
#include "updater/install.h"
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

Result<void> install_update(AppState& state, platform::AppHandle& handle) {
  auto updates = state.updates;
  auto target = updater::running_install_target();
  if (!target) return fail(AppError::msg(fmt::format("The update couldn't be installed: {}", target.error().text())));
  // The apply mode waits for this process to end before it touches the install folder. The
  // stores are SQLite files in WAL mode, which an ended process leaves consistent.
  auto end_application = [] {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  };
  return updater::install_update(*updates, handle, [&state] { return jobs::any_job_active(state); }, *target,
                                 end_application);
}

namespace {

// The check and the download wait on the update host, so they run with the other commands that
// wait on a remote party.
constexpr CommandSpec kUpdateCommands[] = {
    command<&update_status>("update_status", Mode::Sync),
    command<&check_for_updates>("check_for_updates", Mode::Network),
    command<&download_update>("download_update", Mode::Network),
    command<&install_update>("install_update", Mode::Async),
};

}  // namespace

std::span<const CommandSpec> update_commands() { return kUpdateCommands; }

}  // namespace tarnwick
