#include "util/secret_mask.h"

#include <algorithm>
#include <array>
#include <optional>

#include "util/held_secrets.h"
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

// Whether the two bytes before `at` are a JSON escape of a line break, a tab or a form feed
// ("\n", "\t"): the letter of it ends no word, so what follows starts one.
bool ends_escape(std::string_view text, std::size_t at) {
  if (at < 2 || text[at - 2] != '\\') return false;
  if (std::string_view("nrtbf").find(text[at - 1]) == std::string_view::npos) return false;
  // "\\n" is an escaped backslash and a letter n.
  std::size_t backslashes = 0;
  while (backslashes < at - 1 && text[at - 2 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// Whether a word may start at `at`: at the start, after a byte that is no letter or digit, or
// after a JSON escape.
bool starts_word_at(std::string_view text, std::size_t at) {
  return at == 0 || !is_ascii_alnum(text[at - 1]) || ends_escape(text, at);
}

// A word a person writes rather than a credential: under twelve letters, a capital only first
// ("of", "Bride", "expired"). A full stop after it is the sentence's.
bool is_plain_word(std::string_view word) {
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);
  if (word.empty() || word.size() >= 12 || !is_ascii_letter(word[0])) return false;
  return std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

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
    if (!starts_word_at(text, at)) continue;
    std::size_t end = at + 7;
    while (end < text.size() && is_credential_byte(text[end])) ++end;
    // "Bearer of good news" carries no token.
    if (end == at + 7 || is_plain_word(text.substr(at + 7, end - at - 7))) continue;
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

// Where the value after a name's ":" or "=" starts: past blanks, and past line breaks (as they
// stand or JSON-escaped) when a quoted value opens a following line, as pretty-printed JSON puts
// it ("access_token":\n    "..."). An unquoted following line is a line of its own: "Password:"
// at a line's end names nothing on the next.
std::size_t skip_to_value(std::string_view text, std::size_t at) {
  at = skip_blanks(text, at);
  std::size_t next = at;
  while (true) {
    if (next < text.size() && (text[next] == '\n' || text[next] == '\r')) {
      ++next;
    } else if (next + 1 < text.size() && text[next] == '\\' && (text[next + 1] == 'n' || text[next + 1] == 'r')) {
      next += 2;
    } else {
      break;
    }
    next = skip_blanks(text, next);
  }
  return next != at && !quote_at(text, next).empty() ? next : at;
}

// Names that are ordinary words in the app's own voice as well: a photo session ("Session:
// Bride prep"), the log's lines about the credential store ("credentials: no Secret Service is
// running"). What follows one counts only when it reads as a credential.
bool is_everyday_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "session" || lower == "credentials";
}

// One run of bytes that is no plain word.
bool reads_as_credential(std::string_view value) {
  const bool spaced = std::any_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t'; });
  return !spaced && !is_plain_word(value);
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
    if (i + 1 < text.size() && ends_escape(text, i + 2)) {  // "\nsid=": the name is "sid"
      i += 2;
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
    at = skip_to_value(text, at + separator);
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
    if (is_everyday_name(name) && !reads_as_credential(text.substr(value, value_end - value))) continue;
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
    if (i > 0 && is_name_byte(text[i - 1]) && !ends_escape(text, i)) continue;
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Whether a word reads as a credential on its own: twelve or more bytes with letters and digits
// both, or twelve or more letters whose case turns inside again and again as a random string's
// does ("hTqzLmWvXyRs"; a name such as "PowerShell" turns once or twice).
bool looks_random(std::string_view word) {
  if (word.size() < 12) return false;
  const bool letters = std::any_of(word.begin(), word.end(), is_ascii_letter);
  if (letters && std::any_of(word.begin(), word.end(), is_digit)) return true;
  int turns = 0;
  for (std::size_t i = 1; i < word.size(); ++i) turns += is_upper(word[i]) && is_lower(word[i - 1]) ? 1 : 0;
  return turns >= 3;
}

// Whether the word after "code" is the code itself: anything quoted; unquoted, anything but a
// plain word ("Code was already redeemed", "Code Expired") or a short number ("error code 500").
bool is_echoed_code(std::string_view word, bool quoted) {
  if (word.empty()) return false;
  if (quoted) return true;
  if (std::all_of(word.begin(), word.end(), is_digit)) return word.size() > 5;
  return !is_plain_word(word);
}

// A byte of a word in a description: a credential's, "+" excepted (a form's space), and the
// escaped "\/" that JSON writers put for "/".
std::size_t word_byte_at(std::string_view text, std::size_t at, std::size_t end) {
  if (text[at] == '\\') return at + 1 < end && text[at + 1] == '/' ? 2 : 0;
  return is_credential_byte(text[at]) && text[at] != '+' ? 1 : 0;
}

// What separates two words at `at`: one byte, or a whole escape ("\u00ab", "\n", "\"").
std::size_t separator_length(std::string_view text, std::size_t at, std::size_t end) {
  if (text[at] != '\\' || at + 1 >= end) return 1;
  if (text[at + 1] == 'u' && at + 6 <= end) return 6;
  return 2;
}

// An escaped opening quotation mark: guillemet, curved double or single quote, low quote.
bool opens_a_quote(std::string_view escape) {
  if (escape.size() != 6) return false;
  const std::string hex = ascii_lower(escape.substr(2));
  return hex == "00ab" || hex == "201c" || hex == "2018" || hex == "201e";
}

// The words of a description's value, those that look like a credential or stand right after
// the word "code" (past a colon, blanks and quotes) masked.
std::string mask_description(std::string_view text, std::size_t begin, std::size_t end) {
  std::string out;
  bool after_code = false;
  bool quoted = false;
  for (std::size_t w = begin; w < end;) {
    std::size_t word_end = w;
    while (word_end < end) {
      const std::size_t n = word_byte_at(text, word_end, end);
      if (n == 0) break;
      word_end += n;
    }
    // A full stop after a word ends the sentence.
    while (word_end > w && text[word_end - 1] == '.') --word_end;
    if (word_end > w) {
      const std::string_view word = text.substr(w, word_end - w);
      const bool mask = looks_random(word) || (after_code && is_echoed_code(word, quoted));
      out.append(mask ? kMasked : word);
      after_code = ascii_lower(word) == "code";
      quoted = false;
      w = word_end;
      continue;
    }
    const std::size_t n = separator_length(text, w, end);
    const std::string_view separator = text.substr(w, n);
    if (separator == "'" || separator == "\"" || separator == "\\\"" || opens_a_quote(separator)) {
      quoted = true;  // "Code '4/0AX'", "Code \"abc\"", "Code \u00ababc\u00bb"
    } else if (separator != ":" && separator != "=" && separator != " " && separator != "+") {
      after_code = false;
    }
    out.append(separator);
    w += n;
  }
  return out;
}

// A provider's "error_description" that repeats what the request carried ("Code 4/0AX4Xf... has
// expired", "Invalid code: 'hTqzLm'"): its value, quoted (also as a JSON text inside another)
// or a form's, with every word that looks like a credential, and the word after "code", masked.
std::string replace_echoed_codes(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  std::size_t from = 0;
  std::size_t search = 0;
  while (true) {
    const auto at = lower.find("error_description", search);
    if (at == std::string::npos) break;
    search = at + 17;
    std::size_t i = skip_blanks(text, search + quote_at(text, search).size());
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
    i = skip_to_value(text, i + 1);
    const std::string_view quote = quote_at(text, i);
    const std::size_t begin = i + quote.size();
    std::size_t end = begin;
    if (!quote.empty()) {
      end = closing_quote(text, begin, quote);
    } else {
      while (end < text.size() && text[end] != '"' && text[end] != '&' && text[end] != '\n' && text[end] != '\r') ++end;
    }
    out.append(text.substr(from, begin - from));
    out.append(mask_description(text, begin, end));
    from = search = end;
  }
  out.append(text.substr(from));
  return out;
}

// An error's identifier, which a "code" member may hold instead of a credential:
// "invalid_grant", "bad_auth_token", Box's "unauthorized". Codes that providers hand out have
// digits or capitals; one of lower-case letters alone is a name.
bool is_error_identifier(std::string_view value) {
  if (value.front() == '_' || value.back() == '_') return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return is_lower(c) || c == '_'; });
}

// A JSON member "code" (or "device_code", "user_code") whose value is a text: the authorization
// code a request carried, as a provider echoes it. A number ("code": 400) or an error's
// identifier in its place stays.
std::string replace_json_codes(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view quote = quote_at(text, i);
    if (quote.empty()) continue;
    const std::size_t name = i + quote.size();
    std::size_t name_end = name;
    while (name_end < text.size() && is_parameter_name_byte(text[name_end])) ++name_end;
    if (name_end == name || !text.substr(name_end).starts_with(quote)) continue;
    const std::string lower = ascii_lower(text.substr(name, name_end - name));
    if (lower != "code" && !lower.ends_with("_code")) continue;
    std::size_t at = skip_blanks(text, name_end + quote.size());
    if (at >= text.size() || text[at] != ':') continue;
    at = skip_to_value(text, at + 1);
    const std::string_view value_quote = quote_at(text, at);
    if (value_quote.empty()) continue;
    const std::size_t value = at + value_quote.size();
    const std::size_t value_end = closing_quote(text, value, value_quote);
    const std::string_view v = text.substr(value, value_end - value);
    if (v.empty() || v.front() == '[' || is_error_identifier(v)) continue;
    out.append(text.substr(from, value - from));
    out.append(kMasked);
    from = value_end;
    i = value_end - 1;
  }
  out.append(text.substr(from));
  return out;
}

bool is_base64url_byte(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// Whether 16 capitals and digits read as an AWS key's body: base32 (capitals and "2" to "7")
// with a digit somewhere among the letters. A name in capitals with its number at the end
// ("NWEDDINGPHOTOS24") is no key; the few keys drawn so (one in twenty) go unmasked.
bool is_aws_key_body(std::string_view body) {
  const bool base32 =
      std::all_of(body.begin(), body.end(), [](char c) { return is_upper(c) || (c >= '2' && c <= '7'); });
  const auto digit = std::find_if(body.begin(), body.end(), is_digit);
  return base32 && std::any_of(digit, body.end(), is_upper);
}

// How long the credential of a well-known form at the start of `s` is, or 0. The shortest
// lengths are those of the real forms or well under them, and far over any word's. Right after
// a letter only the forms whose start no word has count ("ghp_", "github_pat_", "xoxb-"): "sk-",
// "ASIA" and "eyJ" end words ("task-", "EURASIA", "monkeyJohn").
std::size_t well_known_token_length(std::string_view s, bool after_letter) {
  auto run = [s](std::size_t from, auto part_of) {
    std::size_t end = from;
    while (end < s.size() && part_of(s[end])) ++end;
    return end;
  };
  auto alnum_or = [](std::string_view extra) {
    return [extra](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; };
  };
  // GitHub: "ghp_" (and gho_, ghu_, ghs_, ghr_) and 36 letters and digits; "github_pat_" and 82.
  if (s.size() > 4 && s.starts_with("gh") && std::string_view("pousr").find(s[2]) != std::string_view::npos &&
      s[3] == '_') {
    if (const std::size_t end = run(4, is_ascii_alnum); end - 4 >= 30) return end;
  }
  if (s.starts_with("github_pat_")) {
    if (const std::size_t end = run(11, alnum_or("_")); end - 11 >= 20) return end;
  }
  // An API key "sk-..." (with "sk-proj-", "sk-ant-api03-" and the like): some part of it, between
  // hyphens, a long run of letters and digits both, as a word never is.
  if (!after_letter && s.starts_with("sk-")) {
    const std::size_t end = run(3, alnum_or("-_"));
    for (std::size_t part = 3; part < end;) {
      std::size_t part_end = part;
      while (part_end < end && is_ascii_alnum(s[part_end])) ++part_end;
      const std::string_view p = s.substr(part, part_end - part);
      if (p.size() >= 16 && std::any_of(p.begin(), p.end(), is_digit) && std::any_of(p.begin(), p.end(), is_ascii_letter)) {
        return end;
      }
      part = part_end + 1;
    }
  }
  // Slack: "xoxb-", "xoxp-" and their kind, then numbers and letters joined by hyphens.
  if (s.size() > 5 && s.starts_with("xox") && std::string_view("abprse").find(s[3]) != std::string_view::npos &&
      s[4] == '-') {
    const std::size_t end = run(5, alnum_or("-"));
    const std::string_view rest = s.substr(5, end - 5);
    if (rest.size() >= 10 && std::any_of(rest.begin(), rest.end(), is_digit)) return end;
  }
  // An AWS access key: "AKIA" (or "ASIA", a session's) and exactly 16 capitals and digits.
  if (!after_letter && (s.starts_with("AKIA") || s.starts_with("ASIA"))) {
    const std::size_t end = run(4, [](char c) { return is_upper(c) || is_digit(c); });
    if (end - 4 == 16 && (end == s.size() || !is_ascii_alnum(s[end])) && is_aws_key_body(s.substr(4, 16))) return end;
  }
  // A JSON web token: a header that opens with '{"' ("eyJ"), a payload and a signature.
  if (!after_letter && s.starts_with("eyJ")) {
    const std::size_t header = run(3, is_base64url_byte);
    if (header - 3 < 10 || header >= s.size() || s[header] != '.') return 0;
    const std::size_t payload = run(header + 1, is_base64url_byte);
    if (payload - header - 1 < 10 || payload >= s.size() || s[payload] != '.') return 0;
    return run(payload + 1, is_base64url_byte);
  }
  return 0;
}

// Credentials of a well-known form wherever they stand, with no name before them: a job named
// after a pasted token carries it into the names of its files and folders, glued to a date
// ("2026-06-01ghp_...") or a word, and a JSON text after an escape ("\nghp_...").
std::string replace_well_known_tokens(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool after_letter = i > 0 && is_ascii_letter(text[i - 1]) && !ends_escape(text, i);
    const std::size_t length = well_known_token_length(text.substr(i), after_letter);
    if (length == 0) continue;
    out.append(text.substr(from, i - from));
    out.append("[token]");
    from = i + length;
    i = from - 1;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace masking
}  // namespace

std::string mask_secrets(std::string_view text) {
  // The app's own secrets first, by their value: a form's mask could leave part of one behind.
  std::string out = mask_held_secrets(text);
  out = masking::replace_cookies(out);
  out = masking::replace_bearer_tokens(out);
  out = masking::replace_user_passwords(out);
  out = masking::replace_query_secrets(out);
  out = masking::replace_form_codes(out);
  out = masking::replace_echoed_codes(out);
  out = masking::replace_json_codes(out);
  out = masking::replace_credential_values(out);
  return masking::replace_well_known_tokens(out);
}

}  // namespace tarnwick
