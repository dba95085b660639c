// The Plumeris gallery service: its address, the shared client, and the sentences that failed
// calls become. Every call of the gallery feature starts here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/http.h"

namespace tarnwick {
struct JsonParseError;
}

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

// The sentence of an answer outside 200..299: kRedirected for a redirect (none is followed with
// a sign-in), else its JSON `message`, else its `error`, else "{status} {reason phrase}"
// ("<unknown status code>" without one). Never fails.
std::string read_error_body(const http::Response& answer);

// Shared wordings of failed calls.
inline constexpr std::string_view kCouldNotReachFixed =
    "We couldn't reach Plumeris. Check your connection and try again.";
inline constexpr std::string_view kRedirected =
    "Plumeris sent this request on to another address, which Tarnwick does not follow with your sign-in; try "
    "again later.";
// The service was reached, but its answer (or the rest of it) came after the time limit.
inline constexpr std::string_view kAnsweredLate = "Plumeris did not answer in time; try again later.";
// A 2xx body that is no JSON text at all: a proxy's page, a body cut short. The parser's own
// words name a line and a column of a text the photographer never saw.
inline constexpr std::string_view kAnswerUnreadable = "Plumeris sent an answer that could not be read; try again later.";
// The sentence of a 2xx body that the strict reading refused: kAnswerUnreadable when it is no
// JSON at all, else unexpected_response of the reading's own words (a key given twice).
std::string unreadable_answer(const JsonParseError& error);
// A request that got no usable answer: an answer too large to be one (over the client's limit),
// kAnsweredLate for a reached service, else "Could not reach Plumeris: error sending request
// for url (ADDRESS)".
std::string could_not_reach(const http::Failure& failure);
// The same, with kCouldNotReachFixed for a service that was not reached.
std::string could_not_reach_plainly(const http::Failure& failure);
std::string unexpected_response(std::string_view description);   // "Unexpected Plumeris response: {}"
// The sentence of a 2xx answer whose body did not arrive whole: kAnsweredLate when a time limit
// ended it, else unexpected_response of the client's description.
std::string broken_answer(const http::Response& answer);
// Whether a sentence says the service was reached and answered in a form that cannot be used:
// unexpected_response's, kAnswerUnreadable, or an answer too large.
bool is_unexpected_response(std::string_view sentence);

// How work that runs without the user waiting sorts a failed call.
enum class StatusClass { Success, Transient, NotFound, Failed };
StatusClass classify_status(long status);  // 408, 429, 500..599 transient; 404 not found

}  // namespace tarnwick::gallery
