#include "util/secret_mask.h"

#include <algorithm>
#include <array>
#include <optional>

#include "util/text.h"

namespace tarnwick {
namespace {
// Named, so that these helpers meet no namesake of another file compiled in the same batch.
namespace masking {

constexpr std::string_view kMasked = "[redacted]";

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A "%HH" escape at `at`.
bool escape_at(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '%' && is_hex(text[at + 1]) && is_hex(text[at + 2]);
}

// The escape of `byte` ("3D" for "=") at `at`, in either case.
bool escape_of(std::string_view text, std::size_t at, std::string_view hex) {
  return escape_at(text, at) && ascii_lower(text.substr(at + 1, 2)) == ascii_lower(hex);
}

// "Cookie:" and "Set-Cookie:" carry the rest of their line as the cookie.
std::string replace_cookies(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  std::size_t from = 0;
  while (true) {
    const auto at = lower.find("cookie:", from);
    if (at == std::string::npos) break;
    std::size_t value = at + 7;
    if (value < text.size() && text[value] == ' ') ++value;
    const auto line_end = std::min(text.find('\n', value), text.size());
    out.append(text.substr(from, value - from));
    out.append("[cookie]");
    from = line_end;
  }
  out.append(text.substr(from));
  return out;
}

bool is_credential_byte(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

std::string replace_bearer_tokens(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  std::size_t from = 0;
  std::size_t search = 0;
  while (true) {
    const auto at = lower.find("bearer ", search);
    if (at == std::string::npos) break;
    search = at + 7;
    if (at > 0 && is_ascii_alnum(text[at - 1])) continue;
    std::size_t end = at + 7;
    while (end < text.size() && is_credential_byte(text[end])) ++end;
    if (end == at + 7) continue;
    out.append(text.substr(from, at + 7 - from));
    out.append("[token]");
    from = search = end;
  }
  out.append(text.substr(from));
  return out;
}

// Whether a header or field name says its value is a credential: "session_id", "X-Api-Key",
// "refresh_token", "PHPSESSID", "sid", "Authorization". Short words count only as whole words
// of the name, so that "inside", "monkey" or "author" name nothing.
bool names_a_credential(std::string_view name) {
  const std::string lower = ascii_lower(name);
  static constexpr std::array kInside = {"session", "token",     "secret",  "password",  "passwd",
                                         "cookie",  "authorization", "credential", "signature", "apikey",
                                         "accesskey", "privatekey", "sessid"};
  for (std::string_view word : kInside) {
    if (lower.find(word) != std::string::npos) return true;
  }
  static constexpr std::array kWhole = {"key", "sid", "auth", "pwd"};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool separator = i < name.size() && (name[i] == '_' || name[i] == '-' || name[i] == '.');
    const bool capital = i > 0 && i < name.size() && is_upper(name[i]) && !is_upper(name[i - 1]);
    if (i < name.size() && !separator && !capital) continue;
    const std::string_view word = std::string_view(lower).substr(start, i - start);
    if (std::find(kWhole.begin(), kWhole.end(), word) != kWhole.end()) return true;
    start = separator ? i + 1 : i;
  }
  return false;
}

bool is_parameter_name_byte(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }

bool is_secret_parameter(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view word : {"key", "code", "sig"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return names_a_credential(name);
}

bool ends_parameter_value(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || c == '&' || c == '#' || c == '"' || c == '\'' || c == ')' || c == ']' || c == '<' || c == '>';
}

// "?name=value" and "&name=value" of an address whose name says it is a credential.
std::string replace_query_secrets(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '?' && text[i] != '&') continue;
    std::size_t name_end = i + 1;
    while (name_end < text.size() && is_parameter_name_byte(text[name_end])) ++name_end;
    if (name_end == i + 1 || name_end >= text.size() || text[name_end] != '=') continue;
    if (!is_secret_parameter(text.substr(i + 1, name_end - i - 1))) continue;
    std::size_t value_end = name_end + 1;
    while (value_end < text.size() && !ends_parameter_value(text[value_end])) ++value_end;
    out.append(text.substr(from, name_end + 1 - from));
    out.append(kMasked);
    from = value_end;
    i = value_end - 1;
  }
  out.append(text.substr(from));
  return out;
}

bool is_name_byte(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }

// The quote that opens or closes a name or value at `at`: ' or ", \" (a quote inside a JSON text
// that was written into another), or %22 and %27 (URL-encoded). Empty when there is none.
std::string_view quote_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  if (text[at] == '"' || text[at] == '\'') return text.substr(at, 1);
  if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '"') return text.substr(at, 2);
  if (escape_of(text, at, "22") || escape_of(text, at, "27")) return text.substr(at, 3);
  return {};
}

// Where a quoted value that opened with `quote` closes: the next quote of that form (for a plain
// double quote, one that no backslash escapes), or the end of the text.
std::size_t closing_quote(std::string_view text, std::size_t from, std::string_view quote) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (quote.size() == 3) {
      if (escape_of(text, at, quote.substr(1))) return at;
    } else if (text.substr(at).starts_with(quote)) {
      if (quote == "\"" && at > from && text[at - 1] == '\\') continue;
      return at;
    }
  }
  return text.size();
}

// "=" or ":" at `at`, plain or URL-encoded: its length (0 when neither), and whether encoded.
std::size_t separator_at(std::string_view text, std::size_t at, bool& encoded) {
  if (at < text.size() && (text[at] == '=' || text[at] == ':')) return 1;
  if (escape_of(text, at, "3D") || escape_of(text, at, "3A")) {
    encoded = true;
    return 3;
  }
  return 0;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// Where an unquoted value ends. Once its "=" or ":" was encoded, so is what ends it.
bool ends_value_at(std::string_view text, std::size_t at, bool cookie, bool encoded) {
  const char c = text[at];
  const auto b = static_cast<unsigned char>(c);
  if (c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ')' || c == ']' || c == '}' || c == '<' || c == '>' ||
      c == '\\') {
    return true;
  }
  if (encoded) {
    if (c == '+') return true;  // a space, in a form's encoding
    for (std::string_view hex : {"26", "3B", "2C", "20", "22", "27", "29", "5D", "7D", "0A", "0D"}) {
      if (escape_of(text, at, hex)) return true;
    }
  }
  // A cookie is a list of pairs ("session=abc; csrf=def"): every pair of it goes.
  if (cookie) return false;
  return b <= 0x20 || c == ';' || c == ',' || c == '&';
}

std::string replace_credential_values(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A name starts after a byte that is not part of one, or after an escape ("%26sid=").
    if (escape_at(text, i)) {
      i += 3;
      continue;
    }
    if (!is_name_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_name_byte(text[end])) ++end;
    const std::string_view name = text.substr(i, end - i);
    i = end;
    if (!names_a_credential(name)) continue;
    std::size_t at = end + quote_at(text, end).size();  // the closing quote of a quoted name
    at = skip_blanks(text, at);
    bool encoded = false;
    const std::size_t separator = separator_at(text, at, encoded);
    if (separator == 0) continue;
    at = skip_blanks(text, at + separator);
    std::size_t value = at;
    std::size_t value_end = at;
    if (const std::string_view quote = quote_at(text, at); !quote.empty()) {
      value = at + quote.size();
      value_end = closing_quote(text, value, quote);
    } else {
      const std::string lower = ascii_lower(name);
      const bool cookie = lower.find("cookie") != std::string::npos;
      // "Authorization: Basic dXNlcjpwYXNz": the scheme is no secret, what follows it is.
      if (lower.find("auth") != std::string::npos) {
        std::size_t scheme = at;
        while (scheme < text.size() && is_ascii_letter(text[scheme])) ++scheme;
        if (scheme > at && scheme + 1 < text.size() && text[scheme] == ' ' &&
            !ends_value_at(text, scheme + 1, false, encoded)) {
          value = value_end = scheme + 1;
        }
      }
      while (value_end < text.size() && !ends_value_at(text, value_end, cookie, encoded)) ++value_end;
      // White space before the end of a cookie's line is not part of it.
      while (value_end > value && (text[value_end - 1] == ' ' || text[value_end - 1] == '\t')) --value_end;
    }
    if (value_end == value || text[value] == '[') continue;
    out.append(text.substr(from, value - from));
    out.append(kMasked);
    from = i = value_end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace masking
}  // namespace

namespace {
namespace masking {

// "scheme://user:password@host": the password of an address's user part.
std::string replace_user_passwords(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  std::size_t search = 0;
  while (true) {
    const auto scheme_end = text.find("://", search);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t start = scheme_end + 3;
    search = start;
    // The authority runs to the first "/", "?", "#" or blank; its user part to its last "@".
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           static_cast<unsigned char>(text[end]) > 0x20 && text[end] != '"' && text[end] != '\'' && text[end] != ')') {
      ++end;
    }
    const auto at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) continue;
    const auto colon = text.substr(start, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;
    if (text.substr(start + colon + 1, at - colon - 1) == kMasked) continue;
    out.append(text.substr(from, start + colon + 1 - from));
    out.append(kMasked);
    from = start + at;
    search = end;
  }
  out.append(text.substr(from));
  return out;
}

// "code=..." (and "device_code=", "user_code=") of a form body, outside an address's query,
// where the name begins the text or follows a blank or a quote.
std::string replace_form_codes(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && is_name_byte(text[i - 1])) continue;
    std::size_t name_end = i;
    while (name_end < text.size() && is_parameter_name_byte(text[name_end])) ++name_end;
    if (name_end == i || name_end >= text.size() || text[name_end] != '=') continue;
    const std::string name = ascii_lower(text.substr(i, name_end - i));
    if (name != "code" && !name.ends_with("_code")) continue;
    std::size_t value_end = name_end + 1;
    while (value_end < text.size() && !ends_parameter_value(text[value_end])) ++value_end;
    // Nothing there, or a label already ("[redacted]" from the query's own masking).
    if (value_end == name_end + 1 || text[name_end + 1] == '[') continue;
    out.append(text.substr(from, name_end + 1 - from));
    out.append(kMasked);
    from = value_end;
    i = value_end - 1;
  }
  out.append(text.substr(from));
  return out;
}

// A provider's "error_description" that repeats what the request carried ("Code 4/0AX4Xf... has
// expired"): in its value, every word that looks like a credential (twelve or more credential
// bytes with letters and digits both) goes.
std::string replace_echoed_codes(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  std::size_t from = 0;
  std::size_t search = 0;
  while (true) {
    const auto at = lower.find("error_description", search);
    if (at == std::string::npos) break;
    std::size_t i = at + 17;
    // Past the name's closing quote, the ":" or "=", and the value's opening quote.
    while (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == '\\' || text[i] == ' ')) ++i;
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) {
      search = at + 17;
      continue;
    }
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == '\'' || text[i] == '\\')) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != '"' && text[end] != '&' && text[end] != '\n' && text[end] != '\\') ++end;
    std::string value;
    for (std::size_t w = i; w < end;) {
      std::size_t word_end = w;
      // "+" is a form's space, not part of a code.
      while (word_end < end && is_credential_byte(text[word_end]) && text[word_end] != '+') ++word_end;
      const std::string_view word = text.substr(w, word_end - w);
      const bool letters = std::any_of(word.begin(), word.end(), is_ascii_letter);
      const bool digits = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
      value.append(word.size() >= 12 && letters && digits ? kMasked : word);
      if (word_end < end) value.push_back(text[word_end]);
      w = word_end + 1;
    }
    out.append(text.substr(from, i - from));
    out.append(value);
    from = search = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace masking
}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out = masking::replace_cookies(text);
  out = masking::replace_bearer_tokens(out);
  out = masking::replace_user_passwords(out);
  out = masking::replace_query_secrets(out);
  out = masking::replace_form_codes(out);
  out = masking::replace_echoed_codes(out);
  return masking::replace_credential_values(out);
}

}  // namespace tarnwick
