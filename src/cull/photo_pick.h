// The cull's decision about one photo, as the picks give it to the hand-off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// Stored and compared as these codes.
enum class CullDecision : std::uint8_t { Keeper = 0, Look = 1, Similar = 2, Reject = 3 };

// Why a photo is not a keeper.
enum class PickReason : std::uint8_t { NotChosen = 0, SoftFocus = 1, EyesClosed = 2, Duplicate = 3 };

struct PhotoPick {
  std::uint64_t file_id = 0;
  CullDecision state = CullDecision::Look;
  std::vector<PickReason> reasons;
  std::optional<std::string> moment;  // the judge's moment label
  std::uint32_t people = 0;           // 0 when there is no count
  std::uint32_t stack = 0;
  double score = 0;
};

}  // namespace tarnwick
