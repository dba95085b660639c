#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gallery/speed_test.h"
#include "standin.h"

namespace tarnwick::gallery {
namespace {

using namespace std::chrono_literals;
using standin::PlumerisStandIn;
using standin::Scripted;

constexpr std::string_view kUnreachable = "Speed test could not reach the internet: ";

std::shared_ptr<http::Client> client(std::chrono::seconds limit = kSpeedTestLimit) {
  http::ClientSettings settings;
  settings.whole_limit = limit;
  auto c = http::Client::build(settings);
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // An empty value means that the variable is unset for the test, which is not the same as setting
  // it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copies the text, because the pointer from getenv may no longer be valid once the variable is
    // changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SpeedRules, FiguresAndStoppingRules) {
  // Sorted, the pings are 35, 38, 40, 50 and 90, and the middle one is 40. The mean would be 50.6,
  // pulled up by the single slow ping.
  EXPECT_DOUBLE_EQ(median_ping_ms({40, 35, 50, 38, 90}), 40);
  EXPECT_DOUBLE_EQ(median_ping_ms({5, 4, 3, 2, 1}), 3);

  struct Rate {
    std::uint64_t bytes;
    Clock::Duration elapsed;
    double mbps;
  };
  // The first row is 25,000,000 bytes, or 200,000,000 bits, in two seconds: 100 megabits per
  // second. Times under a millisecond are raised to one, which avoids a division by zero: 8,000
  // bits in 0.001 s make 8.
  for (const Rate& r : {
           Rate{25'000'000, 2s, 100},           // a fast link that delivers the whole download
           Rate{2'000'000, 800ms, 20},          // the probe's two bodies in 0.8 s
           Rate{1'000, 0s, 8},                  // no measurable time: one millisecond instead
           Rate{1'000, 500us, 8},               // under a millisecond counts as one
           Rate{1'000, 2ms, 4},
       }) {
    EXPECT_DOUBLE_EQ(megabits_per_second(r.bytes, r.elapsed), r.mbps) << r.bytes << " in " << r.elapsed.count();
  }

  struct Next {
    std::uint64_t sent;
    Clock::Duration elapsed;
    bool starts;
  };
  // Another upload starts only while fewer than 8,000,000 bytes are sent and less than eight
  // seconds have passed. The decision is made before a request, so one begun at 7.9 s may finish
  // after the limit.
  for (const Next& n : {
           Next{0, 0s, true},
           Next{7'000'000, 7900ms, true},   // started just before the limit: still sent
           Next{3'000'000, 8s, false},      // none starts at 8.0 s
           Next{0, 9s, false},
           Next{8'000'000, 1s, false},      // the cap ends a fast phase at eight requests
           Next{7'999'999, 1s, true},
       }) {
    EXPECT_EQ(upload_continues(n.sent, n.elapsed), n.starts) << n.sent << " after " << n.elapsed.count();
  }
}

// add counts the piece first and then says whether to go on, so the total is 100 + 100 + 50 = 250
// even though the last call returns false.
TEST(SpeedRules, DownloadStopsWithThePieceThatArrivesAtEightSeconds) {
  FakeClock clock;
  DownloadMeter meter(clock, clock.steady_now());
  EXPECT_TRUE(meter.add(100));
  clock.advance(7900ms);
  EXPECT_TRUE(meter.add(100));
  clock.advance(100ms);
  EXPECT_FALSE(meter.add(50));  // the late piece still counts
  EXPECT_EQ(meter.bytes(), 250u);
}

class SpeedTestAgainstService : public ::testing::Test {
 protected:
  PlumerisStandIn service_;
  FakeClock clock_;  // stands still: every duration is under a millisecond
};

TEST_F(SpeedTestAgainstService, PhasesSendWhatTheRulesSay) {
  auto result = run_speed_test(*client(), service_.address(), clock_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_DOUBLE_EQ(result->ping_ms, 0);
  // With no time passing the figures say exactly how many bytes each phase moved.
  EXPECT_DOUBLE_EQ(result->download_mbps, megabits_per_second(kDownloadBytes, 0s));
  // The cap of 8,000,000 bytes over the one-millisecond minimum gives 64,000 megabits per second,
  // and the 25,000,000 byte download gives 200,000. These are the figures in the JSON below.
  EXPECT_DOUBLE_EQ(result->upload_mbps, megabits_per_second(kUploadCap, 0s));

  std::vector<std::string> downs;
  int ups = 0;
  for (const auto& seen : service_.seen()) {
    // The speed test goes to a service other than the one the account belongs to, so no token may
    // be sent along.
    EXPECT_EQ(seen.header("authorization"), "");
    if (seen.path == "/__down") {
      EXPECT_EQ(seen.method, "GET");
      downs.push_back(seen.query);
    } else {
      ASSERT_EQ(seen.method + " " + seen.path, "POST /__up");
      EXPECT_EQ(seen.body, std::string(kUploadBody, '\0'));
      EXPECT_EQ(seen.header("content-type"), "");
      ++ups;
    }
  }
  // The order matters as well: the five pings are over before the download starts, so it cannot
  // slow them down.
  EXPECT_EQ(downs, (std::vector<std::string>{"bytes=0", "bytes=0", "bytes=0", "bytes=0", "bytes=0",
                                             "bytes=25000000"}));
  // Eight bodies of 1,000,000 bytes reach the cap exactly. With the clock standing still, the time
  // limit plays no part.
  EXPECT_EQ(ups, 8);

  Json j = *result;
  EXPECT_EQ(j.dump(), R"({"pingMs":0.0,"downloadMbps":200000.0,"uploadMbps":64000.0})");
}

// One bad request in any phase fails the run as a whole, with no partial figures. Status errors
// have their full text pinned, including the URL; for broken connections only the prefix is fixed.
TEST_F(SpeedTestAgainstService, AnyRefusedOrBrokenRequestFailsTheWholeTest) {
  using Expected = std::function<std::string(const std::string& address)>;
  struct Case {
    const char* name;
    std::function<void(PlumerisStandIn&)> script;
    Expected whole_text;  // null: the client's own description, not pinned here
  };
  const Case cases[] = {
      {"403 to the third ping",
       [](PlumerisStandIn& s) {
         // The last argument is how many requests get this answer. Two pings succeed and the third
         // gets the 403 scripted next.
         s.script("GET", "/__down", Scripted{200, ""}, 2);
         s.script("GET", "/__down", Scripted{403, "no"});
       },
       [](const std::string& a) {
         return std::string(kUnreachable) + "HTTP status client error (403 Forbidden) for url (" + a +
                "/__down?bytes=0)";
       }},
      {"500 to the download",
       [](PlumerisStandIn& s) {
         // Uses up the five pings, so the next GET is the download.
         s.script("GET", "/__down", Scripted{200, ""}, 5);
         s.script("GET", "/__down", Scripted{500, ""});
       },
       [](const std::string& a) {
         return std::string(kUnreachable) + "HTTP status server error (500 Internal Server Error) for url (" + a +
                "/__down?bytes=25000000)";
       }},
      {"download body broken off",
       [](PlumerisStandIn& s) {
         s.script("GET", "/__down", Scripted{200, ""}, 5);
         Scripted cut{200, "partial"};
         cut.breaks = Scripted::Break::Truncate;
         s.script("GET", "/__down", cut);
       },
       nullptr},
      {"upload dropped",
       [](PlumerisStandIn& s) {
         Scripted drop;
         drop.breaks = Scripted::Break::Drop;
         s.script("POST", "/__up", drop);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that scripted answers left over from one cannot reach the
    // next.
    PlumerisStandIn service;
    c.script(service);
    auto result = run_speed_test(*client(), service.address(), clock_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Msg);
    if (c.whole_text) {
      EXPECT_EQ(result.error().text(), c.whole_text(service.address()));
    } else {
      EXPECT_TRUE(result.error().text().starts_with(kUnreachable)) << result.error().text();
      // The prefix alone is not enough; some description of the cause has to follow it.
      EXPECT_GT(result.error().text().size(), kUnreachable.size());
    }
  }

  // Nothing answers on a port the service no longer holds.
  std::string gone;
  {
    PlumerisStandIn closed;
    // Taken while the service is running; its port is given up at the end of the block.
    gone = closed.address();
  }
  auto probe = run_upload_probe(*client(kUploadProbeLimit), gone, clock_);
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().text().starts_with(kUnreachable)) << probe.error().text();
}

TEST_F(SpeedTestAgainstService, CommandsUseTheConfiguredServiceAndTheProbeSendsTwoBodies) {
  {
    // Clears any value from the surrounding environment so that the default address is seen. The
    // block ends before the next override, so the two do not overlap.
    ScopedEnv unset("TARNWICK_SPEEDTEST", std::nullopt);
    EXPECT_EQ(speed_test_address(), "https://speed.cloudflare.com");
  }
  // Both trailing slashes have to be trimmed, since a path such as /__up is appended to the
  // address.
  ScopedEnv env("TARNWICK_SPEEDTEST", service_.address() + "//");
  EXPECT_EQ(speed_test_address(), service_.address());

  auto mbps = upload_probe(clock_);
  ASSERT_TRUE(mbps) << mbps.error().text();
  // Two bodies of 1,000,000 bytes in the one-millisecond minimum, which is 16,000 megabits per
  // second.
  EXPECT_DOUBLE_EQ(*mbps, megabits_per_second(2 * kUploadBody, 0s));
  auto seen = service_.seen();
  // The probe sends its two uploads and nothing else, neither pings nor a download.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s.method + " " + s.path + " " + std::to_string(s.body.size()), "POST /__up 1000000");
}

}  // namespace
}  // namespace tarnwick::gallery
