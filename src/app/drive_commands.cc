#include "app/drive_commands.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "jobs/registry.h"
#include "db/files.h"
#include "db/jobs.h"
#include "pipeline/copy_speed.h"
#include "sources/cards.h"
#include "sources/drives.h"
#include "sources/speed.h"
#include "util/path_names.h"

namespace tarnwick {

namespace {

// Runs `work` on the blocking pool and waits for it. A task the pool drops (it is shutting
// down) or one that throws fails the command with a sentence saying so.
template <class T>
Result<T> on_blocking_pool(AppState& state, std::function<Result<T>()> work) {
  if (!state.blocking) return work();
  try {
    return state.blocking->submit(std::move(work)).get();
  } catch (const std::future_error&) {
    return fail(AppError::msg("The task was cancelled before it finished."));
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("The task failed: {}", e.what())));
  }
}

// The commands below that have no AppState do their short blocking work on the command
// pool's own thread.

Json list_cards() { return Json(scan_card_drives()); }

Result<DriveInfo> drive_info(std::string path) {
  if (auto local = check_local_path(path); !local) return fail(local.error());
  return drive_info_blocking(path);
}

Result<void> eject_volume(AppState& state, std::string path) {
  if (auto local = check_local_path(path); !local) return fail(local.error());
  for (const std::string& id : jobs::active_job_ids(state)) {
    auto job = db::load_job(*state.store, id);
    if (!job) return fail(job.error());
    auto destinations = db::destination_paths(*state.store, id);
    if (!destinations) return fail(destinations.error());
    std::vector<std::string> paths{job->source};
    paths.insert(paths.end(), destinations->begin(), destinations->end());
    if (job_uses_volume(paths, path)) {
      return fail(AppError::msg("A job is still using this drive. Wait for it to finish, or stop it first."));
    }
  }
  const Clock& clock = state.clock != nullptr ? *state.clock : system_clock();
  return on_blocking_pool<void>(state, [path, &clock] { return eject_drive_blocking(path, clock); });
}

Result<double> source_speed(std::string path) {
  if (auto local = check_local_path(path); !local) return fail(local.error());
  return measure_read_speed(path, system_clock());
}

// The pace verified copies keep on the drive, written, read back and named as a job makes them,
// not the pace of its writes alone: the new-job screen's estimate goes by it.
Result<double> drive_speed(std::string path) {
  if (auto local = check_local_path(path); !local) return fail(local.error());
  return pipeline::measure_copy_speed(path, system_clock());
}

constexpr CommandSpec kDriveCommands[] = {
    command<&list_cards>("list_cards", Mode::Async),
    command<&drive_info>("drive_info", Mode::Async, "path"),
    command<&eject_volume>("eject_volume", Mode::Async, "path"),
    command<&source_speed>("source_speed", Mode::Async, "path"),
    command<&drive_speed>("drive_speed", Mode::Async, "path"),
};

}  // namespace

std::span<const CommandSpec> drive_commands() { return kDriveCommands; }

}  // namespace tarnwick
