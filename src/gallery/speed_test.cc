/*
 * Measures the connection by timing HTTP requests sent one after another through a single client.
 * Each request goes through one helper that turns a missing answer, a refusal or a broken body
 * into the same kind of error text, and the first such failure ends the run without partial
 * figures. The entry points at the end build a client with their own time limit and pass it on
 * with the service address, while the measuring functions take client, address and clock as
 * arguments and so run equally well against another service or a fake clock.
 */
#include "gallery/speed_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tarnwick::gallery {
namespace {

// The public service the test measures against; any service with "/__down" and "/__up" does.
constexpr std::string_view kBuiltInSpeedTest = "https://speed.cloudflare.com";

constexpr Clock::Duration kMinimumDivisor = std::chrono::milliseconds(1);

AppError unreachable(std::string_view description) {
  return AppError::msg(fmt::format("Speed test could not reach the internet: {}", description));
}

// The description of a refused answer, in the client's one-line form for failures.
std::string status_description(long status, const std::string& url) {
  // Only 400 to 599 arrives here, so below 500 means a client error: 404 reads "HTTP status client
  // error (404 Not Found) for url (...)".
  auto reason = http::reason_phrase(status);
  return fmt::format("HTTP status {} error ({} {}) for url ({})", status < 500 ? "client" : "server", status,
                     reason ? *reason : "<unknown status code>", url);
}

// Sends one request and accepts any answer whose status is not from 400 to 599.
Result<http::Response> accepted(const http::Client& client, const http::Request& request) {
  auto answer = client.send(request);
  if (!answer) return fail(unreachable(answer.error().description));
  if (answer->status >= 400 && answer->status <= 599) {
    return fail(unreachable(status_description(answer->status, request.url)));
  }
  // Looked at after the status, so a refusal whose body also broke off is reported by its status.
  if (answer->body_error) return fail(unreachable(*answer->body_error));
  return std::move(*answer);
}

http::Request upload_request(const std::string& base) {
  http::Request r;
  r.method = "POST";
  r.url = base + "/__up";
  r.body.assign(kUploadBody, '\0');
  // No Content-Type header: the client claims none unless asked, and the service takes the
  // bytes as they are.
  // The service's answer says nothing the test needs.
  r.on_body = [](std::string_view) { return true; };
  return r;
}

double milliseconds_of(Clock::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

void to_json(Json& j, const SpeedResult& r) {
  j = Json{{"pingMs", r.ping_ms}, {"downloadMbps", r.download_mbps}, {"uploadMbps", r.upload_mbps}};
}

std::string speed_test_address() {
  const char* set = std::getenv("TARNWICK_SPEEDTEST");
  std::string base = set != nullptr && *set != '\0' ? std::string(set) : std::string(kBuiltInSpeedTest);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

double megabits_per_second(std::uint64_t bytes, Clock::Duration elapsed) {
  // 25,000,000 bytes in 8 s are 200,000,000 bits, so 25 Mbit/s; 1,000,000 bytes in no measurable
  // time count as 1 ms and give 8,000.
  const double seconds = std::chrono::duration<double>(std::max(elapsed, kMinimumDivisor)).count();
  return static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0;
}

double median_ping_ms(std::vector<double> round_trips_ms) {
  std::sort(round_trips_ms.begin(), round_trips_ms.end());
  // Index 2 is the middle only for five values, so it must change along with kPingCount: 40, 12,
  // 90, 15, 14 sort to 12, 14, 15, 40, 90 and give 15. Fewer than three values make at() throw.
  return round_trips_ms.at(2);
}

bool upload_continues(std::uint64_t sent, Clock::Duration elapsed) {
  return sent < kUploadCap && elapsed < kPhaseLimit;
}

bool DownloadMeter::add(std::size_t piece) {
  bytes_ += piece;
  return clock_.steady_now() - start_ < kPhaseLimit;
}

Result<SpeedResult> run_speed_test(const http::Client& client, const std::string& base, const Clock& clock) {
  SpeedResult result;

  std::vector<double> pings;
  for (int i = 0; i < kPingCount; ++i) {
    http::Request ping;
    ping.url = base + "/__down?bytes=0";
    ping.head_only = true;
    const auto start = clock.steady_now();
    if (auto r = accepted(client, ping); !r) return fail(r.error());
    pings.push_back(milliseconds_of(clock.steady_now() - start));
  }
  result.ping_ms = median_ping_ms(std::move(pings));

  {
    http::Request download;
    download.url = fmt::format("{}/__down?bytes={}", base, kDownloadBytes);
    // Only counted, never kept; the service sends what was asked for and no more.
    download.answer_limit = kDownloadBytes;
    const auto start = clock.steady_now();
    DownloadMeter meter(clock, start);
    download.on_body = [&meter](std::string_view piece) { return meter.add(piece.size()); };
    // Needs the client to leave body_error unset when the meter stops the reading; otherwise a
    // link too slow for the full size would fail here.
    if (auto r = accepted(client, download); !r) return fail(r.error());
    result.download_mbps = megabits_per_second(meter.bytes(), clock.steady_now() - start);
  }

  {
    const http::Request upload = upload_request(base);
    const auto start = clock.steady_now();
    std::uint64_t sent = 0;
    // Time is checked between requests only: at 5 s each, the second starts at 5 s and ends at 10
    // s, no third follows, and 2,000,000 bytes over 10 s give 1.6 Mbit/s.
    while (upload_continues(sent, clock.steady_now() - start)) {
      if (auto r = accepted(client, upload); !r) return fail(r.error());
      sent += kUploadBody;
    }
    result.upload_mbps = megabits_per_second(sent, clock.steady_now() - start);
  }
  return result;
}

Result<double> run_upload_probe(const http::Client& client, const std::string& base, const Clock& clock) {
  const http::Request upload = upload_request(base);
  const auto start = clock.steady_now();
  for (int i = 0; i < 2; ++i) {
    if (auto r = accepted(client, upload); !r) return fail(r.error());
  }
  return megabits_per_second(2 * kUploadBody, clock.steady_now() - start);
}

namespace {

Result<std::shared_ptr<http::Client>> speed_client(std::chrono::seconds limit) {
  http::ClientSettings settings;
  // The meter sees the time only when a piece arrives, so this limit is what ends a transfer that
  // stalls.
  settings.whole_limit = limit;
  return http::Client::build(settings);
}

}  // namespace

Result<SpeedResult> speed_test(const Clock& clock) {
  auto client = speed_client(kSpeedTestLimit);
  if (!client) return fail(client.error());
  return run_speed_test(**client, speed_test_address(), clock);
}

Result<double> upload_probe(const Clock& clock) {
  auto client = speed_client(kUploadProbeLimit);
  if (!client) return fail(client.error());
  return run_upload_probe(**client, speed_test_address(), clock);
}

}  // namespace tarnwick::gallery
