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

// Why a photo got no verdict. A failure of the photo or of the model's answer is the photo's
// verdict ("failed") and is kept; a failure of the judge server or of the way to it (program
// missing, load time-out, refused connection, server busy) says nothing about the photo, so it
// is not stored and the photo is asked about again in a later pass.
struct JudgeError {
  AppError error;
  bool server = false;
};

using JudgeResult = std::expected<Reply, JudgeError>;

}  // namespace tarnwick
