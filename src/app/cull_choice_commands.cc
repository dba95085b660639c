#include "app/cull_choice_commands.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/blocking_work.h"
#include "app/handoff_commands.h"
#include "cull/cull_view.h"
#include "cull/large_preview.h"
#include "cull/picks.h"
#include "cull/rotation.h"
#include "db/jobs.h"
#include "handoff/handoff.h"
#include "handoff/in_step.h"
#include "util/task_set.h"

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

namespace {

// Starts the job's "cull-in-step" thread among the state's job tasks, so it is joined before the
// state it uses goes; false when the system refused a thread or the application is closing.
bool start_in_step_thread(AppState& state, std::function<void()> followed, const std::string& job_id) {
  handoff::InStepWork work{state.store, state.cull,       state.previews_dir, state.handoff,
                           job_id,      &clock_of(state), std::move(followed)};
  try {
    return state.job_tasks.spawn("cull-in-step", [work = std::move(work)](std::stop_token) mutable {
      handoff::run_changes_in_step(std::move(work));
    });
  } catch (const std::system_error&) {
    return false;
  }
}

// Stores one photo's change (`store_change`), answers the job's cull view, built once after it,
// and leaves the job's sorted folders to follow the change on the job's "cull-in-step" thread,
// which then calls `followed`. Until the folders have followed, the job's hand-off statuses wait
// for them. A change that fails, or whose view fails, is the answer and has nothing followed;
// `followed` is still called unless the work crashed (nothing is then known of what was stored).
template <class StoreChange>
Result<Json> answer_photo_change(AppState& state, const std::string& job_id, std::int64_t file_id,
                                 std::string_view crashed, StoreChange store_change, std::function<void()> followed) {
  struct Answer {
    Json json;
    std::shared_ptr<const cull::CullView> view;
    cull::PicksGeneration picks_seen = 0;
  };
  handoff::ChangesInStep& changes = handoff::changes_in_step();
  changes.begin(job_id);
  bool finished = false;
  auto answer = blocking_work(state, crashed, [&]() -> Result<Answer> {
    auto outcome = [&]() -> Result<Answer> {
      if (auto stored = store_change(); !stored) return fail(stored.error());
      const cull::PicksGeneration seen = cull::picks_generation(*state.cull, job_id);
      auto view = cull::build_cull_view(*state.cull, *state.store, state.previews_dir, job_id, clock_of(state));
      if (!view) return fail(view.error());
      auto shared = std::make_shared<const cull::CullView>(std::move(*view));
      return Answer{written_json(cull::write_cull_view(*shared)), shared, seen};
    }();
    finished = true;
    return outcome;
  });
  if (!answer) {
    changes.abandon(job_id);
    if (finished && followed) followed();
    return fail(answer.error());
  }
  if (changes.note(job_id, file_id, std::move(answer->view), answer->picks_seen) &&
      !start_in_step_thread(state, followed, job_id)) {
    // The next status finds the photo still to move, and the poll sorts the job.
    changes.forget(job_id);
    if (followed) followed();
  }
  return std::move(answer->json);
}

}  // namespace

Result<Json> set_cull_state(AppState& state, platform::AppHandle& handle, std::string job_id, std::int64_t file_id,
                            std::optional<CullDecision> decision) {
  return answer_photo_change(
      state, job_id, file_id, "Cull choice crashed: ",
      [&]() -> Result<void> {
        if (auto stored = store_override(*state.store, job_id, file_id, decision); !stored) {
          return fail(stored.error());
        }
        // Decisions are not among what the picks are decided from: only picks already out of
        // date are decided again.
        cull::drop_stale_cull_picks(*state.cull, job_id);
        return {};
      },
      // The originals follow the selection, so the uploader looks again once the drive has.
      [&state, &handle, job_id] { wake_originals_uploader(state, handle, job_id); });
}

Result<Json> set_cull_rotate(AppState& state, std::string job_id, std::int64_t file_id, std::uint8_t rotate) {
  return answer_photo_change(
      state, job_id, file_id, "Rotation crashed: ",
      [&] { return cull::store_cull_rotation(*state.store, job_id, file_id, rotate); }, {});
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
