#include "app/cull_view_command.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "cull/cull_view.h"

namespace tarnwick {

Result<Json> cull_view(AppState& state, std::string job_id) {
  std::shared_ptr<cull::CullState> cull = state.cull;
  std::shared_ptr<db::Store> store = state.store;
  if (!cull || !store) return fail(AppError::msg("The cull isn't available."));
  const Clock& clock = state.clock != nullptr ? *state.clock : system_clock();
  try {
    auto view = state.blocking
                    ->submit([cull, store, previews = state.previews_dir, job_id = std::move(job_id), &clock] {
                      // The page polls the view while photos are scored: picks a moment old
                      // are good enough to show, and spare a decision per poll.
                      return cull::build_cull_view(*cull, *store, previews, job_id, clock, cull::PicksRead::Recent);
                    })
                    .get();
    if (!view) return fail(view.error());
    return written_json(cull::write_cull_view(*view));
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Cull view crashed: {}", e.what())));
  }
}

namespace {

constexpr CommandSpec kCullViewCommands[] = {
    command<&cull_view>("cull_view", Mode::Async, "jobId"),
};

}  // namespace

std::span<const CommandSpec> cull_view_commands() { return kCullViewCommands; }

}  // namespace tarnwick
