// Sending one part of an original to the pre-signed storage address the service gave for it.
//
// Parts go over their own client: storage is a party of its own, so nothing of the gallery
// service's client (its bearer token, its redirects, its whole-request limit) applies. A part of
// many megabytes on a slow line may take longer than any fixed limit while still moving, so the
// only time limit after connecting is a stall limit: no bytes in either direction for that long.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/http.h"

namespace tarnwick::originals {

inline constexpr std::chrono::milliseconds kPartConnectLimit = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kPartStallLimit = std::chrono::seconds(90);

// The part client: 15 s to connect, `stall_limit` without data, no whole-request limit, and no
// redirects (a storage address that redirects is refused, never followed to where it points).
http::ClientSettings part_client_settings(std::chrono::milliseconds stall_limit = kPartStallLimit);

struct PartFailure {
  enum class Kind {
    Expired,  // storage answered 403: the pre-signed address is no longer accepted
    Retry,    // no usable answer after three attempts
    Refused   // storage refused the part or gave no usable ETag: message
  };
  Kind kind = Kind::Retry;
  std::string message;

  bool operator==(const PartFailure&) const = default;
};

inline constexpr std::string_view kNoEtag = "Storage didn't return an ETag for the part";
inline constexpr std::string_view kPartAddressNotHttps = "Plumeris sent a part address that is not https";
inline constexpr std::string_view kPartAddressAmbiguous = "Plumeris sent a part address that could name two different servers";

// Whether a part may be sent to `url`: an https address, or an http address on this machine
// while the saved service address `server` is itself http on this machine (the local stand-in
// serves its own part addresses). An address that does not parse is not judged here; sending it
// fails like an unreachable one.
bool part_address_allowed(std::string_view server, std::string_view url);

// PUTs `body` to `url` without credentials or content type of our own and gives back the ETag
// exactly as storage sent it. Up to three attempts, with waits of 200 ms and 400 ms on `clock`
// between them, for no answer and for 408, 429 and 5xx; a 403 is Expired at once; any other
// status, or a 2xx without an ETag of visible ASCII, is Refused at once. An address that
// part_address_allowed refuses is Refused without a request, and so is one whose authority has
// two readings (gallery::authority_has_two_readings: kPartAddressAmbiguous). The request goes to
// the address as parse_web_address reads it and writes it back, never to the raw text. A stop
// during a wait gives Retry.
// Storage's answer body is never read. Safe from several threads.
std::expected<std::string, PartFailure> put_part(const http::Client& client, std::string_view server,
                                                 std::string_view url, std::string body, const Clock& clock,
                                                 std::stop_token stop = {});

}  // namespace tarnwick::originals
