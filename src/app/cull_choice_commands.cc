#include "app/cull_choice_commands.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <string_view>

#include "app/blocking_work.h"
#include "cull/cull_view.h"
#include "cull/large_preview.h"
#include "cull/picks.h"
#include "cull/rotation.h"
#include "db/jobs.h"
#include "handoff/handoff.h"

namespace tarnwick {
namespace {

constexpr std::array<Word<CullDecision>, 4> kDecisionWords{{
    {"keeper", CullDecision::Keeper},
    {"look", CullDecision::Look},
    {"similar", CullDecision::Similar},
    {"reject", CullDecision::Reject},
}};

std::string_view decision_word(CullDecision d) {
  for (const auto& w : kDecisionWords) {
    if (w.value == d) return w.text;
  }
  return {};
}

Result<void> store_override(db::Store& store, const std::string& job_id, std::int64_t file_id,
                            std::optional<CullDecision> decision) {
  return store.with_conn([&](db::Connection& c) {
    std::optional<std::string_view> word;
    if (decision) word = decision_word(*decision);
    return c.run("UPDATE files SET cull_override = ?1 WHERE job_id = ?2 AND id = ?3", word, job_id, file_id);
  });
}

}  // namespace

std::expected<CullDecision, std::string> ArgReader<CullDecision>::read(const Json& v) {
  return read_word(v, kDecisionWords);
}

Result<Json> cull_view_answer(AppState& state, const std::string& job_id) {
  auto view = cull::build_cull_view(*state.cull, *state.store, state.previews_dir, job_id, clock_of(state));
  if (!view) return fail(view.error());
  return cull::cull_view_json(*view);
}

Result<Json> set_cull_state(AppState& state, platform::AppHandle& handle, std::string job_id, std::int64_t file_id,
                            std::optional<CullDecision> decision) {
  bool finished = false;
  auto view = blocking_work(state, "Cull choice crashed: ", [&]() -> Result<Json> {
    auto outcome = [&]() -> Result<Json> {
      if (auto stored = store_override(*state.store, job_id, file_id, decision); !stored) return fail(stored.error());
      cull::drop_cull_picks(*state.cull, job_id);
      auto in_step =
          handoff::keep_sorted_job_in_step(state.handoff, state.store, state.cull, state.previews_dir, job_id);
      if (!in_step) return fail(in_step.error());
      return cull_view_answer(state, job_id);
    }();
    finished = true;
    return outcome;
  });
  // The originals follow the selection, so the uploader looks again after every override that
  // ran to its end, also one that failed; after a crash nothing is known of what was stored.
  if (finished && state.pipeline.start_originals) {
    if (auto job = db::load_job(*state.store, job_id)) state.pipeline.start_originals(handle, *job);
  }
  return view;
}

Result<Json> set_cull_rotate(AppState& state, std::string job_id, std::int64_t file_id, std::uint8_t rotate) {
  return blocking_work(state, "Rotation crashed: ", [&]() -> Result<Json> {
    if (auto stored = cull::store_cull_rotation(*state.store, job_id, file_id, rotate); !stored) {
      return fail(stored.error());
    }
    auto in_step = handoff::keep_sorted_job_in_step(state.handoff, state.store, state.cull, state.previews_dir, job_id);
    if (!in_step) return fail(in_step.error());
    return cull_view_answer(state, job_id);
  });
}

Result<std::string> cull_large_preview(AppState& state, std::string job_id, std::int64_t file_id, std::uint32_t edge) {
  return blocking_work(state, "Large preview crashed: ", [&]() -> Result<std::string> {
    auto path = cull::large_preview(*state.store, state.previews_dir, job_id, file_id, edge);
    if (!path) return fail(path.error());
    return path->string();
  });
}

namespace {

// set_cull_state has an argument named "state", so the application state goes by another key.
consteval CommandSpec with_state_key(CommandSpec spec, std::string_view key) {
  spec.state_key = key;
  return spec;
}

constexpr CommandSpec kCullChoiceCommands[] = {
    with_state_key(command<&set_cull_state>("set_cull_state", Mode::Async, "jobId", "fileId", "state"), "appState"),
    command<&set_cull_rotate>("set_cull_rotate", Mode::Async, "jobId", "fileId", "rotate"),
    command<&cull_large_preview>("cull_large_preview", Mode::Async, "jobId", "fileId", "edge"),
};

}  // namespace

std::span<const CommandSpec> cull_choice_commands() { return kCullChoiceCommands; }

}  // namespace tarnwick
