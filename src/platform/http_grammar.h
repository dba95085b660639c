// The byte classes of HTTP/1.1's grammar (RFC 9110, RFC 9112) that the door's strict readers of
// a request's head and of a chunked body share.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tarnwick::platform::http_grammar {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// tchar: what a method, a field name and a chunk extension's name are made of.
inline bool is_token_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(ch)) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

inline bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_byte); }

// SP and HTAB: the white space that OWS and BWS allow.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A field value's bytes: visible ASCII, bytes past ASCII (obs-text), space and tab. No control
// byte: a NUL or a lone CR is where two readers of one message part ways.
inline bool is_value_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7F);
}

// qdtext: what a quoted string holds unescaped (no DQUOTE, no backslash, no control byte).
inline bool is_quoted_text_byte(char ch) { return is_value_byte(ch) && ch != '"' && ch != '\\'; }

}  // namespace tarnwick::platform::http_grammar
