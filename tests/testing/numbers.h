// Numbers many tests spell the same way.
#pragma once

#include <cstdint>
#include <limits>

namespace tarnwick::testing {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace tarnwick::testing
