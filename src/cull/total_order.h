// Scores in IEEE total order, so that a NaN score sorts in one place instead of breaking a sort.
#pragma once

#include <bit>
#include <cstdint>

namespace tarnwick::cull {

// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN, as one signed integer per double.
inline std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace tarnwick::cull
