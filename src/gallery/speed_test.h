// The internet speed test: ping, download and upload against a public speed-test service, and
// the short upload probe that keeps a rough upload figure on the new-job screen. Live publishing
// needs a usable upload, so the user can see what the connection gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/http.h"
#include "util/json.h"

namespace tarnwick::gallery {

struct SpeedResult {
  double ping_ms = 0;
  double download_mbps = 0;  // megabits (10^6 bits) per second
  double upload_mbps = 0;
  bool operator==(const SpeedResult&) const = default;
};
// {"pingMs", "downloadMbps", "uploadMbps"}
void to_json(Json& j, const SpeedResult& r);

inline constexpr int kPingCount = 5;
inline constexpr std::uint64_t kDownloadBytes = 25'000'000;  // more than a slow link moves in 8 s
inline constexpr std::uint64_t kUploadBody = 1'000'000;      // one upload request, all zero bytes
inline constexpr std::uint64_t kUploadCap = 8'000'000;       // the upload phase sends no more
inline constexpr Clock::Duration kPhaseLimit = std::chrono::seconds(8);
inline constexpr std::chrono::seconds kSpeedTestLimit{30};   // whole-request limits of the clients
inline constexpr std::chrono::seconds kUploadProbeLimit{20};

// The speed-test service's base address: TARNWICK_SPEEDTEST when set and not empty (for tests
// and for a person who wants another service), else the built-in public service; trailing "/"
// removed. Read on every call.
std::string speed_test_address();

// Megabits per second for `bytes` moved in `elapsed`; an elapsed time under a millisecond (a
// coarse clock, a fake one) counts as one millisecond, so the figure stays finite.
double megabits_per_second(std::uint64_t bytes, Clock::Duration elapsed);

// The ping figure: the third smallest of the round trips (the median of five), in milliseconds.
// Needs at least three values.
double median_ping_ms(std::vector<double> round_trips_ms);

// Whether the upload phase starts another request: fewer than kUploadCap bytes sent and less
// than kPhaseLimit since the phase began. A request started just before the limit still runs.
bool upload_continues(std::uint64_t sent, Clock::Duration elapsed);

// Counts the download's body pieces and says when to stop reading: after the first piece that
// arrives kPhaseLimit or more after `start`, which still counts.
class DownloadMeter {
 public:
  DownloadMeter(const Clock& clock, Clock::SteadyTime start) : clock_(clock), start_(start) {}
  // Adds the piece; false when reading should stop.
  bool add(std::size_t piece);
  std::uint64_t bytes() const { return bytes_; }

 private:
  const Clock& clock_;
  Clock::SteadyTime start_;
  std::uint64_t bytes_ = 0;
};

// The three phases, one request after another, against `base` through `client`. Any request
// without an answer, any answer 400..599, and a download body that breaks off fail with
// "Speed test could not reach the internet: {}" and the client's description; nothing measured
// is returned then. Blocking.
Result<SpeedResult> run_speed_test(const http::Client& client, const std::string& base, const Clock& clock);

// Two uploads of kUploadBody bytes; the rate of their 16,000,000 bits. Failures as above.
Result<double> run_upload_probe(const http::Client& client, const std::string& base, const Clock& clock);

// The commands' bodies: each builds its own client (kSpeedTestLimit or kUploadProbeLimit per
// request, redirects followed, no credentials anywhere) against speed_test_address(). A client
// that cannot be built fails with the library's description as the whole text.
Result<SpeedResult> speed_test(const Clock& clock);
Result<double> upload_probe(const Clock& clock);

}  // namespace tarnwick::gallery
