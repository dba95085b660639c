#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "cloud/upload.h"

namespace tarnwick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(UploadBackoff, DoublesFromTheBaseUpToThirtySeconds) {
  struct Case {
    Clock::Duration base;
    std::uint32_t failures;
    Clock::Duration wait;
  };
  const std::vector<Case> cases = {
      {seconds(1), 1, seconds(1)},   {seconds(1), 2, seconds(2)},    {seconds(1), 3, seconds(4)},
      {seconds(1), 4, seconds(8)},   {seconds(1), 5, seconds(16)},   {seconds(1), 6, seconds(30)},
      {seconds(1), 7, seconds(30)},  {seconds(1), 4'000'000'000u, seconds(30)},
      {seconds(2), 1, seconds(2)},   {seconds(2), 4, seconds(16)},   {seconds(2), 5, seconds(30)},
      // The exponent stops at 8: a small base never grows past 256 times itself.
      {milliseconds(1), 9, milliseconds(256)}, {milliseconds(1), 10, milliseconds(256)},
      {milliseconds(1), 60, milliseconds(256)},
      // A product above the cap is the cap exactly.
      {seconds(7), 3, seconds(28)},  {seconds(7), 4, seconds(30)},
      {seconds(45), 1, seconds(30)},
      // A zero base would retry in a tight loop; it counts as 1 s.
      {Clock::Duration::zero(), 1, seconds(1)}, {Clock::Duration::zero(), 3, seconds(4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upload_backoff(c.base, c.failures), c.wait)
        << "base " << c.base.count() << " failures " << c.failures;
  }
}

TEST(UploadBackoff, TheProvidersDelayReplacesTheBackoffWithinOneAndOneHundredTwentySeconds) {
  struct Case {
    std::optional<std::uint64_t> server;
    Clock::Duration wait;
  };
  const std::vector<Case> cases = {
      {std::nullopt, seconds(8)},  // the back-off of the fourth failure
      {5, seconds(5)},
      {120, seconds(120)},
      {600, seconds(120)},
      {UINT64_MAX, seconds(120)},
      // "Retry-After: 0" must not make the driver hammer the provider.
      {0, seconds(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upload_retry_wait(seconds(1), 4, c.server), c.wait) << c.server.value_or(999);
  }
}

}  // namespace
}  // namespace tarnwick
