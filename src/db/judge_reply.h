// The local judge's verdict on one photo, as the judge server answers it, and why there is none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace tarnwick {

struct Reply {
  std::string moment;                 // one of the judge's moment labels, else "other"
  std::optional<std::int64_t> people;  // people in the photo
  std::uint8_t keep = 1;               // keep score, 1 to 10
  std::vector<std::string> issues;
  std::optional<std::string> why;  // one-sentence reason
};

// Why a photo got no verdict. The judge stores it as the photo's "failed" verdict, whatever
// failed (the photo, the model's answer or the judge server): a job whose judge can never run
// still finishes its cull, and the photo is asked about again once the judge model changes.
struct JudgeError {
  AppError error;
};

using JudgeResult = std::expected<Reply, JudgeError>;

}  // namespace tarnwick
