// How every provider request is sent: with the connection's bearer token, once more after a 401
// with a refreshed token, and with transient answers sorted into CloudError::Retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.h"
#include "cloud/connections.h"
#include "util/http.h"

namespace tarnwick {

// A request without a body may take 90 s from sending to the end of its answer; one with a body
// may take as long as it needs while bytes keep moving, and ends after 90 s without progress.
inline constexpr std::chrono::seconds kCloudRequestLimit{90};

// Sends `request` with "Authorization: Bearer <token>" (at most twice, see above). Transport
// failures, 408, 429 and 500-599 become Retry (with the Retry-After seconds when readable), a
// second 401 becomes Reconnect; every other answer is handed back with its status and body.
// The request's own stop token ends a send early (as Retry). Anything but a GET or a HEAD goes
// out at most once per send (http::Request::once).
CloudResult<http::Response> authorised_send(const CloudAuth& auth, http::Request request);

// The seconds of a Retry-After value: an optional "+" and decimal digits, white space around;
// anything else (a date, a sign, overflow) is none.
std::optional<std::uint64_t> read_retry_after(std::string_view value);

// "{} refused the request ({status})" and, when the body carries one, ": " and the provider's
// own message, cleaned of control characters and cut to 160 characters.
std::string provider_error_message(CloudProvider provider, const http::Response& answer);

// Drops every character below U+0020 and from U+007F to U+009F; keeps at most `max_chars`
// characters. Provider texts pass through it before the user sees them.
std::string clean_provider_text(std::string_view text, std::size_t max_chars);

// An id placed in an address as one path segment: every byte but the RFC 3986 unreserved ones
// percent-encoded, "/" included, so an id can never reach another path.
std::string path_segment(std::string_view id);

}  // namespace tarnwick
