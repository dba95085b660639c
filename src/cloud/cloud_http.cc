#include "cloud/cloud_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "cloud/auth.h"
#include "util/json.h"
#include "util/secret_mask.h"
#include "util/text.h"

namespace tarnwick {
namespace {

bool is_http_white_space(char c) { return c == ' ' || c == '\t'; }

void set_bearer(http::Request& request, std::string_view token) {
  std::erase_if(request.headers, [](const auto& header) { return ascii_lower(header.first) == "authorization"; });
  request.headers.insert(request.headers.begin(), http::bearer(token));
  request.credentials = true;
}

}  // namespace

std::optional<std::uint64_t> read_retry_after(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  while (!value.empty() && is_http_white_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_http_white_space(value.back())) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

CloudResult<http::Response> authorised_send(const CloudAuth& auth, http::Request request) {
  // A handle without its connection can never succeed: waiting would only repeat it forever.
  if (!auth.tokens || !auth.client) return std::unexpected(CloudError::reconnect(connection_ended_message(auth.provider)));
  auto token = auth.tokens->access_token();
  if (!token) return std::unexpected(token.error());
  // A request that changes something at the provider is never repeated by the transport: an
  // upload sent twice is two files of one name on Drive and a false "already there" elsewhere.
  // Its callers look the file up after a lost answer instead.
  if (request.method != "GET" && request.method != "HEAD") request.once = true;
  for (int send = 1; send <= 2; ++send) {
    set_bearer(request, *token);
    auto answer = auth.client->send(request);
    // An answer longer than any the provider gives is no passing trouble: a proxy or a captive
    // portal stands in the way, and trying again quietly would only read it again.
    if (!answer && answer.error().too_large) {
      return std::unexpected(
          CloudError::failed(http::too_large_sentence(provider_display_name(auth.provider), *answer.error().too_large)));
    }
    // No answer, or an answer whose body broke off: the provider may or may not have acted.
    if (!answer || answer->body_error) return std::unexpected(CloudError::retry());
    const long status = answer->status;
    if (status == 401) {
      if (send == 2) return std::unexpected(CloudError::reconnect(connection_ended_message(auth.provider)));
      token = auth.tokens->force_refresh_access_token(*token);
      if (!token) return std::unexpected(token.error());
      continue;
    }
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      std::optional<std::uint64_t> delay;
      if (auto header = answer->header("Retry-After")) delay = read_retry_after(*header);
      return std::unexpected(CloudError::retry(delay));
    }
    return std::move(*answer);
  }
  return std::unexpected(CloudError::reconnect(connection_ended_message(auth.provider)));
}

std::string clean_provider_text(std::string_view text, std::size_t max_chars) {
  std::u32string kept;
  // Before it is cut short, so that no credential is cut to a form the masking misses.
  for (char32_t c : decode_utf8_lossy(mask_secrets(text))) {
    if (kept.size() >= max_chars) break;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  return encode_utf8(kept);
}

std::string provider_error_message(CloudProvider provider, const http::Response& answer) {
  std::string message;
  auto parsed = parse_json_strict(answer.body_error ? std::string_view() : std::string_view(answer.body));
  if (parsed && parsed->is_object()) {
    const Json* found = nullptr;
    for (const char* member : {"error_summary", "message"}) {
      if (auto it = parsed->find(member); it != parsed->end()) {
        found = &*it;
        break;
      }
    }
    if (!found) {
      if (auto error = parsed->find("error"); error != parsed->end() && error->is_object()) {
        if (auto inner = error->find("message"); inner != error->end()) found = &*inner;
      }
    }
    if (!found) {
      if (auto it = parsed->find("error_description"); it != parsed->end()) found = &*it;
    }
    // The first candidate present decides, even when it is not text.
    if (found && found->is_string()) message = clean_provider_text(found->get_ref<const std::string&>(), 160);
  }
  std::string text = fmt::format("{} refused the request ({})", provider_display_name(provider), answer.status);
  if (!message.empty()) text += ": " + message;
  return text;
}

std::string path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  // "." and ".." would name another path once the address is normalised.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

}  // namespace tarnwick
