#include "originals/part_transfer.h"

#include <fmt/format.h>

#include <optional>

#include "gallery/web_address.h"

namespace tarnwick::originals {
namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kFirstWait{200};

bool on_this_machine(const gallery::WebAddress& address) {
  return address.host == "localhost" || address.host == "127.0.0.1";
}

// An ETag storage may have sent: visible ASCII and tabs only.
bool usable_etag(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// What one attempt came to: the ETag, a failure that ends the call, or nullopt to try again.
using Attempt = std::optional<std::expected<std::string, PartFailure>>;

Attempt judge(const http::Outcome& outcome) {
  using Kind = PartFailure::Kind;
  if (!outcome) return std::nullopt;
  const long status = outcome->status;
  if (status == 403) return std::unexpected(PartFailure{Kind::Expired, {}});
  if (outcome->success()) {
    auto etag = outcome->header("ETag");
    if (!etag || !usable_etag(*etag)) return std::unexpected(PartFailure{Kind::Refused, std::string(kNoEtag)});
    return std::move(*etag);
  }
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return std::nullopt;
  return std::unexpected(PartFailure{Kind::Refused, fmt::format("Storage refused the part (HTTP {})", status)});
}

}  // namespace

http::ClientSettings part_client_settings(std::chrono::milliseconds stall_limit) {
  http::ClientSettings settings;
  settings.connect_limit = kPartConnectLimit;
  settings.read_limit = stall_limit;
  settings.follow_redirects = false;
  return settings;
}

bool part_address_allowed(std::string_view server, std::string_view url) {
  auto address = gallery::parse_web_address(url);
  if (!address || address->scheme == "https") return true;
  if (address->scheme != "http" || !on_this_machine(*address)) return false;
  auto service = gallery::parse_web_address(server);
  return service && service->scheme == "http" && on_this_machine(*service);
}

std::expected<std::string, PartFailure> put_part(const http::Client& client, std::string_view server,
                                                 std::string_view url, std::string body, const Clock& clock,
                                                 std::stop_token stop) {
  if (!part_address_allowed(server, url)) {
    return std::unexpected(PartFailure{PartFailure::Kind::Refused, std::string(kPartAddressNotHttps)});
  }
  if (gallery::authority_has_two_readings(url)) {
    return std::unexpected(PartFailure{PartFailure::Kind::Refused, std::string(kPartAddressAmbiguous)});
  }
  // The address goes out as the check read it, written back whole, so libcurl meets exactly the
  // host, port and path that were judged and none it would read differently in the raw text.
  const auto address = gallery::parse_web_address(url);
  http::Request request;
  request.method = "PUT";
  if (address) request.url = address->written();
  request.body = std::move(body);
  // The answer's body says nothing we use; dropping it ends the transfer at the head.
  request.on_body = [](std::string_view) { return false; };
  auto wait = kFirstWait;
  for (int attempt = 1;; ++attempt) {
    Attempt result = address ? judge(client.send(request)) : std::nullopt;
    if (result) return std::move(*result);
    if (attempt == kAttempts || !clock.sleep_for(wait, stop)) break;
    wait *= 2;
  }
  return std::unexpected(PartFailure{PartFailure::Kind::Retry, {}});
}

}  // namespace tarnwick::originals
