#include "app/job_control_commands.h"

#include <exception>
#include <string>
#include <vector>

#include "jobs/control.h"
#include "jobs/lists.h"
#include "jobs/registry.h"
#include "jobs/snapshot.h"
#include "pipeline/left_temporaries.h"
#include "util/pool.h"
#include "util/path_names.h"

namespace tarnwick {

namespace {

std::vector<std::string> running_job_ids(AppState& state) { return jobs::running_and_queued_job_ids(state); }

Result<Json> job_history(AppState& state) { return jobs::job_history(*state.store); }

Result<Json> busy_source(AppState& state, std::string source) {
  if (auto local = check_local_path(source); !local) return fail(local.error());
  return jobs::busy_source(state, std::move(source));
}

// A discarded job's copies are never made: the temporary files its cut-off copies left on its
// drives go now, off the command's thread, and those on a drive that cannot be reached now at a
// later start. The discard stores the sweep it owes with it (jobs::discard_job), or neither.
Result<void> discard_job(AppState& state, platform::AppHandle& handle, std::string job_id) {
  if (auto discarded = jobs::discard_job(state, handle, job_id); !discarded) return discarded;
  try {
    (void)state.blocking->submit([store = state.store] { (void)pipeline::sweep_owed_destinations(*store); });
  } catch (const std::exception&) {
    // The pool is closing with the program: the next start sweeps.
  }
  return {};
}

constexpr CommandSpec kJobControlCommands[] = {
    command<&jobs::get_snapshot>("get_snapshot", Mode::Async, "jobId"),
    command<&jobs::unfinished_jobs>("unfinished_jobs", Mode::Sync),
    command<&job_history>("job_history", Mode::Sync),
    command<&jobs::hide_job>("hide_job", Mode::Sync, "jobId"),
    command<&running_job_ids>("running_job_ids", Mode::Sync),
    command<&busy_source>("busy_source", Mode::Sync, "source"),
    command<&jobs::resume_job>("resume_job", Mode::Async, "jobId"),
    command<&discard_job>("discard_job", Mode::Sync, "jobId"),
    command<&jobs::pause_job>("pause_job", Mode::Sync, "jobId"),
    command<&jobs::stop_job>("stop_job", Mode::Sync, "jobId"),
    command<&jobs::retry_failed>("retry_failed", Mode::Async, "jobId"),
};

}  // namespace

std::span<const CommandSpec> job_control_commands() { return kJobControlCommands; }

}  // namespace tarnwick
