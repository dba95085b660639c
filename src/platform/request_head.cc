#include "platform/request_head.h"

#include <algorithm>

#include "platform/http_grammar.h"

namespace tarnwick::platform {
namespace {
// Named, so that these helpers meet no namesake of another file compiled in the same batch.
namespace head_grammar {
using namespace http_grammar;

constexpr int kBadRequest = 400;
constexpr int kUriTooLong = 414;
constexpr int kHeadersTooLarge = 431;
constexpr int kNotImplemented = 501;
constexpr int kVersionNotSupported = 505;

// A request target's bytes: no white space and no control byte. Bytes past ASCII pass, as the
// page's own commands may name files that are not UTF-8 and the router answers them.
bool is_target_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c > 0x20 && c != 0x7F;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// method SP request-target SP HTTP-version, with exactly one space at each place.
int judge_request_line(std::string_view line, bool& http_1_0, bool& bodiless) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos || !is_token(line.substr(0, first))) return kBadRequest;
  const std::string_view method = line.substr(0, first);
  bodiless = method == "GET" || method == "HEAD";
  const std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(' ');
  if (second == std::string_view::npos) return kBadRequest;  // HTTP/0.9's "GET /" among them
  const std::string_view target = rest.substr(0, second);
  if (target.empty() || !std::all_of(target.begin(), target.end(), is_target_byte)) return kBadRequest;
  const std::string_view version = rest.substr(second + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
      !is_digit(version[7])) {
    return kBadRequest;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return kVersionNotSupported;
  http_1_0 = version == "HTTP/1.0";
  return 0;
}

}  // namespace head_grammar
}  // namespace

// field-name ":" OWS field-value OWS, the name a token with nothing between it and the colon.
int RequestHead::judge_line(std::string_view line) {
  using namespace head_grammar;
  if (!in_fields_) {
    in_fields_ = true;
    return judge_request_line(line, http_1_0_, bodiless_);
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return kBadRequest;
  // A line that starts with white space is a folded continuation of the one before (or, right
  // after the request line, a field hidden from a reader that skips it): never a token.
  const std::string_view name = line.substr(0, colon);
  if (!is_token(name)) return kBadRequest;
  const std::string_view raw = line.substr(colon + 1);
  if (!std::all_of(raw.begin(), raw.end(), is_value_byte)) return kBadRequest;
  const std::string_view value = trim_blanks(raw);
  if (same_letters(name, "Host")) has_host_ = true;
  if (same_letters(name, "Content-Length")) {
    // A single run of digits, the same on every line: a list, a sign or a second number leaves
    // the body's end to whoever reads the head.
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), is_digit);
    if (!digits || (has_length_ && value != length_)) length_bad_ = true;
    has_length_ = true;
    length_ = value;
  }
  if (same_letters(name, "Transfer-Encoding")) {
    // httplib heeds the first line alone, and only when it says "chunked" and nothing more.
    if (has_codings_) codings_bad_ = true;
    has_codings_ = true;
    codings_ = value;
  }
  return 0;
}

// How a complete head frames its body: 0 when the door can be sure where it ends.
int RequestHead::judge_framing() const {
  using namespace head_grammar;
  if (!http_1_0_ && !has_host_) return kBadRequest;
  if (length_bad_) return kBadRequest;
  // httplib reads no body after a GET or a HEAD, so one declared there would be taken for the
  // next request, which every other reader sees as this one's body. No page sends one (a
  // browser's fetch cannot); reading it instead would let a client without the token make the
  // door read and hold a body, which only the page's own commands may. A length of zero
  // declares no body.
  const bool declares_body =
      has_codings_ || (has_length_ && std::any_of(length_.begin(), length_.end(), [](char c) { return c != '0'; }));
  if (bodiless_ && declares_body) return kBadRequest;
  if (!has_codings_) return 0;
  // Chunks from an HTTP/1.0 client, or beside a length, are read one way by one reader and
  // another way by the next.
  if (http_1_0_ || has_length_ || codings_bad_) return kBadRequest;
  if (same_letters(codings_, "chunked")) return 0;
  // A list is refused; one that ends in chunked names codings the door does not take.
  int chunked = 0;
  bool other = false;
  bool last_chunked = false;
  std::string_view list = codings_;
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view member = list.substr(0, comma);
    member = trim_blanks(member);
    if (!member.empty()) {
      last_chunked = same_letters(member, "chunked");
      if (last_chunked) {
        ++chunked;
      } else {
        other = true;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Only chunked, applied once and last, tells where the body ends.
  if (!last_chunked || chunked != 1 || !other) return kBadRequest;
  return kNotImplemented;
}

HeadVerdict RequestHead::judge(std::string_view bytes) {
  using namespace head_grammar;
  while (verdict_.refusal == 0 && verdict_.length == 0) {
    const std::size_t limit = in_fields_ ? limits_.field_line : limits_.request_line;
    const int too_large = in_fields_ ? kHeadersTooLarge : kUriTooLong;
    const std::size_t lf = bytes.find('\n', std::max(searched_, line_start_));
    if (lf == std::string_view::npos) {
      // The line has not ended yet: refused already when it is longer than a line may be, or
      // the head longer than a head may be.
      searched_ = bytes.size();
      if (bytes.size() - line_start_ > limit || bytes.size() > limits_.head) verdict_.refusal = too_large;
      break;
    }
    if (lf + 1 - line_start_ > limit) {
      verdict_.refusal = too_large;
      break;
    }
    if (lf + 1 > limits_.head) {
      verdict_.refusal = kHeadersTooLarge;
      break;
    }
    // Lines end with CRLF; a bare LF is refused rather than taken as a line end.
    if (lf == line_start_ || bytes[lf - 1] != '\r') {
      verdict_.refusal = kBadRequest;
      break;
    }
    const std::string_view line = bytes.substr(line_start_, lf - 1 - line_start_);
    line_start_ = searched_ = lf + 1;
    if (in_fields_ && line.empty()) {
      verdict_.refusal = judge_framing();
      if (verdict_.refusal == 0) verdict_.length = line_start_;
      break;
    }
    verdict_.refusal = judge_line(line);
  }
  return verdict_;
}

}  // namespace tarnwick::platform
