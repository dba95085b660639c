// The Plumeris gallery service: its address, the shared client, and the sentences that failed
// calls become. Every call of the gallery feature starts here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/http.h"

namespace tarnwick::gallery {

// The production service, used when TARNWICK_SERVER is not set. A setting of the build.
#ifndef TARNWICK_PLUMERIS_ADDRESS
#define TARNWICK_PLUMERIS_ADDRESS "https://plumeris.com"
#endif
inline constexpr std::string_view kBuiltInServiceAddress = TARNWICK_PLUMERIS_ADDRESS;

// The configured service address: TARNWICK_SERVER when set (and valid text), else the built-in
// production address; trimmed, without trailing "/". Fails with "Enter a valid Plumeris address"
// or "Plumeris address must be https:// (http:// is allowed only for localhost)".
Result<std::string> gallery_service_address();

// The shared client of the gallery calls: 10 s to connect, 120 s per request.
std::shared_ptr<http::Client> new_gallery_client();

// The sentence of an answer outside 200..299: its JSON `message`, else its `error`, else
// "{status} {reason phrase}" ("<unknown status code>" without one). Never fails.
std::string read_error_body(const http::Response& answer);

// Shared wordings of failed calls.
inline constexpr std::string_view kCouldNotReachFixed =
    "We couldn't reach Plumeris. Check your connection and try again.";
// "Could not reach Plumeris: error sending request for url (ADDRESS)".
std::string could_not_reach(const http::Failure& failure);
std::string unexpected_response(std::string_view description);   // "Unexpected Plumeris response: {}"
// Whether a sentence is unexpected_response's: the service was reached, and answered.
bool is_unexpected_response(std::string_view sentence);

// How work that runs without the user waiting sorts a failed call.
enum class StatusClass { Success, Transient, NotFound, Failed };
StatusClass classify_status(long status);  // 408, 429, 500..599 transient; 404 not found

}  // namespace tarnwick::gallery
