/*
 * Reads the page's JSON into typed requests and passes them to the job code, after a cheap check
 * that can refuse them early. The ArgReader specialisations stand before the command table because
 * a specialisation has to be declared before a template first uses it.
 */
#include "app/job_commands.h"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "jobs/create.h"
#include "jobs/folder_plan.h"
#include "jobs/start_request.h"
#include "util/path_names.h"

namespace tarnwick {

template <>
struct ArgReader<StartJob> {
  static std::expected<StartJob, std::string> read(const Json& v) { return read_start_job(v); }
};

template <>
struct ArgReader<FolderQuery> {
  static std::expected<FolderQuery, std::string> read(const Json& v) { return read_folder_query(v); }
};

namespace {

Result<std::string> start_job_command(AppState& state, platform::AppHandle& handle, StartJob request) {
  // A source path that fails this check ends the command before start_job sees the request.
  if (auto local = check_local_path(request.source); !local) return fail(local.error());
  return start_job(state, handle, request, built_in_creation_hooks());
}

Result<FolderPlan> plan_job_folder(AppState& state, FolderQuery query) {
  // Refused before any disk or store is looked at: the page asks on every key stroke.
  if (auto ok = check_card_number(query.card_subfolders); !ok) return fail(ok.error());
  try {
    // The task may borrow query because get() holds this frame until the work ends. get() also
    // rethrows what the work threw, which the catch below turns into an error.
    return state.blocking->submit([&, store = state.store] { return plan_job_folder_blocking(*store, query); }).get();
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Folder plan crashed: {}", e.what())));
  }
}

constexpr CommandSpec kJobCommands[] = {
    command<&plan_job_folder>("plan_job_folder", Mode::Async, "query"),
    command<&start_job_command>("start_job", Mode::Async, "request"),
};

}  // namespace

std::span<const CommandSpec> job_commands() { return kJobCommands; }

}  // namespace tarnwick
