// The local judge's verdict on one photo, as the judge server answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct Reply {
  std::string moment;                 // one of the judge's moment labels, else "other"
  std::optional<std::int64_t> people;  // people in the photo
  std::uint8_t keep = 1;               // keep score, 1 to 10
  std::vector<std::string> issues;
  std::optional<std::string> why;  // one-sentence reason
};

}  // namespace tarnwick
