#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "util/text.h"

namespace tarnwick {
namespace {

// Sets TZ for the life of the object and brings the previous zone back afterwards.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneForTest() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Rfc3339Local, LocalClockWithOffsetAndOnlyTheFractionNeeded) {
  using namespace std::chrono;
  const Clock::WallTime base(sys_days(2024y / May / 23) + 9h + 41min + 7s);
  struct Case {
    const char* zone;
    Clock::WallTime time;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", base, "2024-05-23T09:41:07+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", base, "2024-05-23T11:41:07+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", base + days(200), "2024-12-09T10:41:07+01:00"},  // winter time
      {"<-0330>3:30", base, "2024-05-23T06:11:07-03:30"},
      {"UTC0", base + milliseconds(120), "2024-05-23T09:41:07.120+00:00"},
      {"UTC0", base + microseconds(120'001), "2024-05-23T09:41:07.120001+00:00"},
      {"UTC0", base + nanoseconds(5), "2024-05-23T09:41:07.000000005+00:00"},
      {"<+1245>-12:45", Clock::WallTime(sys_days(2024y / December / 31) + 23h), "2025-01-01T11:45:00+12:45"},
  };
  for (const auto& c : cases) {
    ZoneForTest zone(c.zone);
    EXPECT_EQ(rfc3339_local(c.time), c.text) << c.zone;
  }
}

}  // namespace
}  // namespace tarnwick
