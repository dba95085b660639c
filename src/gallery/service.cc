#include "gallery/service.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "util/json.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace tarnwick::gallery {
namespace {

constexpr std::string_view kInvalidAddress = "Enter a valid Plumeris address";
constexpr std::string_view kHttpsOnly = "Plumeris address must be https:// (http:// is allowed only for localhost)";

bool valid_utf8(std::string_view text) { return encode_utf8(decode_utf8_lossy(text)) == text; }

std::string trim_unicode_white_space(std::string_view text) {
  std::u32string chars = decode_utf8_lossy(text);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_unicode_white_space(chars[begin])) ++begin;
  while (end > begin && is_unicode_white_space(chars[end - 1])) --end;
  return encode_utf8(std::u32string_view(chars).substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The address is checked with libcurl's own URL parser, the one that later sends the requests, so
// the check and the connection can never disagree about which host, port or path is meant.
Result<std::string> check_address(std::string text) {
  if (text.empty()) return fail(AppError::msg(std::string(kInvalidAddress)));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return fail(AppError::msg(std::string(kInvalidAddress)));
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return fail(AppError::msg(std::string(kInvalidAddress)));

  const auto refuse = [] { return fail(AppError::msg(std::string(kHttpsOnly))); };
  // An empty query or fragment ("?" or "#" at the end) is still one; the parser drops empty ones,
  // so the text itself is asked. Neither character can belong to a bare host and port.
  if (text.find_first_of("?#") != std::string::npos) return refuse();
  if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) return refuse();
  // A user name or password in the address would be sent to the service on every call.
  if (!url_part(url.get(), CURLUPART_USER).value_or("").empty()) return refuse();
  if (!url_part(url.get(), CURLUPART_PASSWORD).value_or("").empty()) return refuse();
  if (auto path = url_part(url.get(), CURLUPART_PATH); path && !path->empty() && *path != "/") return refuse();

  const std::string scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
  if (host.empty()) return refuse();
  if (scheme == "https") return text;
  if (scheme == "http" && (host == "localhost" || host == "127.0.0.1")) return text;
  return refuse();
}

}  // namespace

Result<std::string> gallery_service_address() {
  std::string value(kBuiltInServiceAddress);
  if (const char* env = std::getenv("TARNWICK_SERVER"); env != nullptr && valid_utf8(env)) value = env;
  std::string trimmed = trim_unicode_white_space(value);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return check_address(std::move(trimmed));
}

std::shared_ptr<http::Client> new_gallery_client() {
  http::ClientSettings settings;
  settings.connect_limit = std::chrono::seconds(10);
  settings.whole_limit = std::chrono::seconds(120);
  auto client = http::Client::build(settings);
  if (!client) {
    // Nothing the user enters reaches these settings: the library itself is broken, and the
    // application cannot do its work without the client.
    std::cerr << "http client: " << client.error().text() << "\n";
    std::abort();
  }
  return *client;
}

std::string read_error_body(const http::Response& answer) {
  const auto fallback = [&] {
    auto phrase = http::reason_phrase(answer.status);
    return fmt::format("{} {}", answer.status, phrase ? *phrase : std::string_view("<unknown status code>"));
  };
  // A sign-in may not go where the service sends it; "307 Temporary Redirect" would tell the
  // photographer nothing about why the call ended.
  if (answer.status >= 300 && answer.status <= 399) return std::string(kRedirected);
  if (answer.body_error) return fallback();
  auto json = parse_json_strict(answer.body);
  if (!json || !json->is_object()) return fallback();
  std::optional<std::string> message, error;
  for (auto [key, slot] : {std::pair{"message", &message}, std::pair{"error", &error}}) {
    auto it = json->find(key);
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_string()) return fallback();
    *slot = it->get<std::string>();
  }
  // The service's own words, which may echo what the request carried.
  if (message) return mask_secrets(*message);
  if (error) return mask_secrets(*error);
  return fallback();
}

namespace {

constexpr std::string_view kServiceName = "Plumeris";

// The sentence of a failure after which the service is known to have been there.
std::optional<std::string> reached_but_unusable(const http::Failure& failure) {
  if (failure.too_large) return http::too_large_sentence(kServiceName, *failure.too_large);
  if (failure.timed_out && failure.reached) return std::string(kAnsweredLate);
  return std::nullopt;
}

}  // namespace

std::string could_not_reach(const http::Failure& failure) {
  if (auto sentence = reached_but_unusable(failure)) return std::move(*sentence);
  return fmt::format("Could not reach Plumeris: {}", http::sending_failure(failure));
}

std::string could_not_reach_plainly(const http::Failure& failure) {
  if (auto sentence = reached_but_unusable(failure)) return std::move(*sentence);
  return std::string(kCouldNotReachFixed);
}

std::string unexpected_response(std::string_view description) {
  return fmt::format("Unexpected Plumeris response: {}", description);
}

std::string unreadable_answer(const JsonParseError& error) {
  if (error.not_json) return std::string(kAnswerUnreadable);
  return unexpected_response(error.message);
}

std::string broken_answer(const http::Response& answer) {
  if (answer.timed_out) return std::string(kAnsweredLate);
  return unexpected_response(answer.body_error.value_or(std::string(http::kBodyNotDecoded)));
}

bool is_unexpected_response(std::string_view sentence) {
  if (sentence.starts_with("Unexpected Plumeris response: ") || sentence == kAnswerUnreadable) return true;
  for (std::uint64_t limit : {http::kAnswerLimit, http::kRefusalLimit, http::kHeadLimit}) {
    if (sentence == http::too_large_sentence(kServiceName, limit)) return true;
  }
  return false;
}

StatusClass classify_status(long status) {
  if (status >= 200 && status <= 299) return StatusClass::Success;
  if (status == 404) return StatusClass::NotFound;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return StatusClass::Transient;
  return StatusClass::Failed;
}

}  // namespace tarnwick::gallery
