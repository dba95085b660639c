// Which studio a publish token belongs to and which galleries it has: GET /api/lightroom/connect,
// then always GET /api/publish/galleries, whose 404 marks a service without gallery management.
#pragma once

#include <string_view>
#include <vector>

#include "gallery/account.h"
#include "util/http.h"

namespace tarnwick::gallery {

struct ServiceConnection {
  Workspace workspace;
  std::vector<Gallery> galleries;  // in the service's order
  // True when the service answered the gallery list (and with it offers gallery creation and
  // collections); false when it answered that call with 404.
  bool manage = false;
  bool operator==(const ServiceConnection&) const = default;
};

// What the service's 401 to the token means to the photographer.
inline constexpr std::string_view kSignInEnded = "Your Plumeris sign-in has ended. Sign in again.";

// Fails with could_not_reach's sentence (no usable answer to either call: none, one too large,
// one too late), kSignInEnded (the service no longer knows the token), the read_error_body text
// (another refusal, 404 of the connection call included), kAnswerUnreadable (no JSON) or
// "Unexpected Plumeris response: {}". A failed gallery list drops the connection that was read
// before it.
Result<ServiceConnection> fetch_connection(const http::Client& client, std::string_view server, std::string_view token);

}  // namespace tarnwick::gallery
