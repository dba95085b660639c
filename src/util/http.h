// The one HTTP client of the application, over libcurl. Every client sends the same user agent;
// the time limits, the redirect policy and the cookie store are fixed per client when it is built.
// A client is safe to use from many threads at once and keeps connections open between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tarnwick::http {

inline constexpr std::string_view kUserAgent = "Tarnwick/0.2.7";

using Headers = std::vector<std::pair<std::string, std::string>>;

// How much one answer may bring back unless its request says otherwise. No JSON answer of a peer
// this program talks to comes near a megabyte; the body of a refusal or of a redirect carries a
// sentence or a short page; a head is a few dozen lines. Anything longer is a broken peer, a
// captive portal or a proxy, and reading it whole could cost the process all its memory.
inline constexpr std::uint64_t kAnswerLimit = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kRefusalLimit = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kHeadLimit = std::uint64_t{256} << 10;

struct ClientSettings {
  // Establishing the connection: name resolution, TCP and TLS.
  std::optional<std::chrono::milliseconds> connect_limit;
  // One request from sending until its answer body has been read completely.
  std::optional<std::chrono::milliseconds> whole_limit;
  // Each wait for more data (the head of the answer, then every read of its body). Bytes going out
  // count as activity too, so a long upload is not cut off; a stall is noticed within about a
  // second after the limit.
  std::optional<std::chrono::milliseconds> read_limit;
  // Follow up to 10 redirects. Requests that carry credentials never follow one, whatever this
  // says: a redirect must not carry a bearer token, a password or a login cookie anywhere else.
  bool follow_redirects = true;
  // Keep the cookies that answers set and send them back on later requests of this client.
  // A client with cookies counts every request as carrying credentials.
  bool cookies = false;
  // Trust the certificate authorities in this PEM file instead of the system's, for a peer that a
  // test runs with a certificate of its own making. The system's store when absent.
  std::optional<std::string> ca_file;
  // Refuse every address that is not https, also as the target of a redirect, so nothing this
  // client fetches can travel in clear or be altered on the way.
  bool https_only = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // True when the request carries a secret (an Authorization header, a password in the body).
  // An Authorization header marks the request by itself.
  bool credentials = false;
  // Stop once the status and headers have arrived; the body is not read.
  bool head_only = false;
  // Sent at most once. libcurl sends a request again, unasked, when a kept-alive connection it
  // reused turns out closed before any answer came; the peer may have acted on the first send
  // all the same (stored an upload, used up a one-time token). Such a request goes on a new
  // connection, where a lost answer is a failure the caller sees and settles itself.
  bool once = false;
  // Receives the body piece by piece instead of collecting it; returning false stops reading and
  // drops the rest of the answer (not a failure).
  std::function<bool(std::string_view)> on_body;
  // With on_body: called once with the final answer's status and headers just before its first
  // body piece (not for an answer without a body, nor for a redirect that is followed), so the
  // receiver can decide where the body goes; returning false stops reading (not a failure).
  std::function<bool(long status, const Headers& headers)> on_head;
  // A stop requested here ends the request at once (its connection is cut; while a name is
  // still being resolved, within about a second), as a failure (before the answer's head) or a
  // body_error (while its body is read).
  std::stop_token stop;
  // This request's time limits in place of the client's two (whole request, each wait for
  // data); an absent member means no such limit. An upload sets a stall limit only, so a large
  // body on a slow line is not cut off while it still moves.
  struct Limits {
    std::optional<std::chrono::milliseconds> whole;
    std::optional<std::chrono::milliseconds> read;
  };
  std::optional<Limits> limits;
  // The most bytes of an answer's body in 200..299 that this request takes in, collected or
  // handed to on_body. Absent only for a download whose receiver writes to a file and stops
  // itself past the size it was told. The body of any other answer (a refusal, a redirect's
  // page) is held to refusal_limit, and the heads of the whole exchange to kHeadLimit. An answer
  // that goes past its limit, or whose Content-Length says it will, is not read on: its
  // connection is closed and the request fails with Failure::too_large.
  std::optional<std::uint64_t> answer_limit = kAnswerLimit;
  std::uint64_t refusal_limit = kRefusalLimit;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer, in order, names as sent
  std::string body;
  // Set when the status and headers arrived but reading the body failed (the connection broke,
  // a time limit was reached): the client's one-line description of the problem.
  std::optional<std::string> body_error;
  // With body_error: it was a time limit that ended the body, so the peer answered too slowly.
  bool timed_out = false;

  // The value of the first header with this name, compared without regard to case; nullopt when
  // there is none.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// No answer at all: the request could not be sent, no status arrived, or the answer was longer
// than the request takes.
struct Failure {
  // libcurl's own one-line description, e.g. "Couldn't connect to server", or the client's for
  // an answer too large: "the answer was larger than 8 MB".
  std::string description;
  bool timed_out = false;
  // The request's address as shown_address gives it; empty where a failure was made by hand.
  std::string address;
  // A connection to the peer was made and the request went out on it: a time limit that ends
  // such a request means the peer answered too late, not that it could not be reached.
  bool reached = false;
  // The answer went past the limit it was held to (Request::answer_limit and the limits beside
  // it), or its Content-Length said it would: that limit. Reading stopped there and the
  // connection was closed; nothing of the answer is kept.
  std::optional<std::uint64_t> too_large;
};

// The request's address fit to show the user: any user name and password, query and fragment
// are cut off, since they may carry a token. Scheme, host, port and path stay as they were sent.
std::string shown_address(std::string_view url);

// The one-line description of a request that got no answer (not sent, refused, timed out):
// "error sending request for url (ADDRESS)", or "error sending request" without an address.
// The gallery service's sentences quote this form.
std::string sending_failure(const Failure& failure);

// A limit as the sentences name it: "8 MB", "64 KB", or "1500 bytes" (units of 1024).
std::string shown_size(std::uint64_t bytes);

// The sentence of an answer past its limit, naming the peer as the user knows it:
// "Plumeris sent an answer too large to be one (over 8 MB); try again later."
std::string too_large_sentence(std::string_view peer, std::uint64_t limit);

// The one-line description of an answer body that arrived but is not the record expected.
inline constexpr std::string_view kBodyNotDecoded = "error decoding response body";

using Outcome = std::expected<Response, Failure>;

class Client {
 public:
  // Fails only when the library cannot be set up; the text is the library's description.
  static Result<std::shared_ptr<Client>> build(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Outcome send(const Request& request) const;

  // Shorthands for the common requests; `credentials` as in Request.
  Outcome get(std::string url, Headers headers = {}) const;
  Outcome post_json(std::string url, std::string json, Headers headers = {}) const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The registered reason phrase of a status code, or nullopt when it has none (599).
std::optional<std::string_view> reason_phrase(long status);

// application/x-www-form-urlencoded bytes of a text: ASCII letters, digits and "*-._" stay, a
// space becomes "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// The bearer header for a publish token.
inline std::pair<std::string, std::string> bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

}  // namespace tarnwick::http
