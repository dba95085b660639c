// The cull screen's commands that change or show one photo: the user's decision over the picks,
// its quarter turns, and its large preview.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/dispatcher.h"
#include "cull/photo_pick.h"

namespace tarnwick {

// A decision word from the page: exactly "keeper", "look", "similar" or "reject".
template <>
struct ArgReader<CullDecision> {
  static std::expected<CullDecision, std::string> read(const Json& v);
};

std::span<const CommandSpec> cull_choice_commands();

// Stores the user's decision for the photo (none clears it), has the job's picks decided afresh
// when they are out of date, and answers the new cull view. A job whose hand-off is already
// sorted or sent then has the photo (with its partner and sidecars) moved where its decision now
// belongs, after the answer, on the job's "cull-in-step" thread (handoff/in_step.h), whose end
// the job's hand-off statuses wait for. The job's originals uploader is then started or woken;
// after a failed change at once.
Result<Json> set_cull_state(AppState& state, platform::AppHandle& handle, std::string job_id, std::int64_t file_id,
                            std::optional<CullDecision> decision);

// Stores the photo's rotation as quarter turns (4 is 0, 255 is 3) and answers the new cull view;
// a sorted or sent job's sidecar of the photo then follows it as a decision's move does.
Result<Json> set_cull_rotate(AppState& state, std::string job_id, std::int64_t file_id, std::uint8_t rotate);

// The path of the photo's large preview at the asked long edge (held to 320 ... 5120), made once
// and then served from the cache.
Result<std::string> cull_large_preview(AppState& state, std::string job_id, std::int64_t file_id, std::uint32_t edge);

}  // namespace tarnwick
