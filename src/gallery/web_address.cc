/*
 * Parses web addresses much as a browser does and brings them into one written form, so that they
 * can be compared by origin and path. parse_web_address cuts the text into scheme, authority,
 * fragment, query and path, with the helpers checking the host and normalising the rest. It gives
 * nothing for text it cannot read, and an address without an origin for schemes other than http
 * and https. same_origin and written work on that result, while authority_has_two_readings looks
 * at the raw text.
 */
#include "gallery/web_address.h"

#include <charconv>
#include <vector>

namespace tarnwick::gallery {
namespace {

// Written out as ASCII ranges, these tests do not depend on the locale and accept negative char
// values, which std::isalpha and its like do not.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Every scheme but "https" gives 80, so the result means something only for http(s); same_origin
// checks has_origin before it compares ports.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Bytes a browser escapes in each part: C0 controls, DEL and everything beyond ASCII, plus the
// part's own set.
enum class Part { Path, Query, Fragment };
// "%" is in none of the sets, so an escape already in the text stays as it is: "%20" does not
// become "%2520".
bool escaped_in(unsigned char c, Part part) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (part) {
    case Part::Path: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Part::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Part::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  }
  return false;
}

std::string escape(std::string_view text, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: byte 0xC3 splits into 12 and 3 and gives "%C3", whereas a
  // negative char would index outside kHex.
  for (unsigned char c : text) {
    if (escaped_in(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "." and ".." also when their dots are written as %2e: the browser treats them alike, so a path
// like /studio/%2e%2e/api must not pass for one under /studio/.
bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves dot segments with out as a stack: "/a/./b/../c" pushes a and b, pops b at "..", then
// pushes c, giving "/a/c". Empty segments in the middle are kept, so "/a//b" stays as it is.
std::string normalise_path(std::string raw) {
  for (char& c : raw)
    if (c == '\\') c = '/';
  std::string_view rest(raw);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string> pieces;
  while (true) {
    std::size_t slash = rest.find('/');
    pieces.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    if (double_dot(pieces[i])) {
      // At the root there is nothing to pop and the ".." just disappears: "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty last segment, which keeps the closing slash:
      // "/a/b/.." becomes "/a/".
      if (last) out.emplace_back();
    } else if (single_dot(pieces[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(escape(pieces[i], Part::Path));
    }
  }
  std::string path;
  for (const auto& segment : out) path += "/" + segment;
  return path.empty() ? "/" : path;
}

// A browser reads a host whose last label looks numeric as an IPv4 address in any of several
// spellings (127.1, 0x7f.0.0.1, 010.0.0.1); only the one spelling it writes back is taken here, so
// that two spellings of one machine can never compare as different hosts or the reverse.
bool canonical_ipv4_or_name(std::string_view host) {
  std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty() && dot != std::string_view::npos) {
    // A trailing dot: the label before it decides.
    std::string_view before = host.substr(0, dot);
    std::size_t d2 = before.rfind('.');
    last = d2 == std::string_view::npos ? before : before.substr(d2 + 1);
  }
  const bool all_digits = !last.empty() && [&] {
    for (char c : last)
      if (!is_digit(c)) return false;
    return true;
  }();
  // A hex label counts as numeric only to be refused below, where its leading zero breaks the rule
  // for parts.
  const bool hex_number = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
  const bool numeric = all_digits || hex_number;
  if (!numeric) return true;
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    std::size_t d = rest.find('.');
    std::string_view part = rest.substr(0, d);
    // The limit of three digits keeps value at 999 or less, so it cannot overflow. A leading zero
    // is refused because such a part can be read as octal. The empty part after a trailing dot is
    // refused here as well, so "127.0.0.1." fails while a name with a trailing dot passes.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (d == std::string_view::npos) break;
    rest.remove_prefix(d + 1);
  }
  // "127.1" passes every test on its parts but has only two of them, so it is refused here.
  return parts == 4;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // Under three characters there is nothing between the brackets, as in "[]".
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!is_hex(c) && c != ':' && c != '.') return false;
    return true;
  }
  // Letters, digits, "-", "." and "_" only: escapes, non-ASCII names and the punctuation a browser
  // would map or refuse are not read here at all.
  for (char c : host)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return canonical_ipv4_or_name(host);
}

}  // namespace

std::uint16_t WebAddress::effective_port() const { return port.value_or(default_port(scheme)); }

// Two addresses without an origin never match, not even when they are equal. Ports are compared by
// their effective value, so an absent port equals the scheme's default.
bool WebAddress::same_origin(const WebAddress& other) const {
  return has_origin && other.has_origin && scheme == other.scheme && host == other.host &&
         effective_port() == other.effective_port();
}

// An IPv6 host keeps its brackets in host, so the port can follow directly. Query and fragment are
// written when present, even if empty, so a bare "?" survives. User info is left out.
std::string WebAddress::written() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool authority_has_two_readings(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return false;
  for (char c : text.substr(1, colon - 1))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;  // a path, not a scheme
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The authority is cut at "/", "?" or "#" but not at a backslash, so that a backslash inside it
  // stays visible to the next test. In "a\@b" one reader ends the host at the backslash and gets
  // a, while another takes what precedes the "@" as user info and gets b.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return authority.find_first_of("\\@") != std::string_view::npos;
}

std::optional<WebAddress> parse_web_address(std::string_view input) {
  // As a browser does: leading and trailing controls and spaces go, tabs and line breaks
  // anywhere are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  WebAddress address;
  address.scheme = lowered(std::string_view(text).substr(0, colon));
  // Only the scheme is filled in here; has_origin stays unset, so callers must check it before
  // they rely on the host or path.
  if (address.scheme != "http" && address.scheme != "https") return address;
  address.has_origin = true;

  std::string_view rest = std::string_view(text).substr(colon + 1);
  // Any run of slashes and backslashes introduces the host of an http(s) address.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // A backslash ends the authority just as a slash does, in line with how browsers read http(s)
  // addresses.
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last "@" counts: in "a@b@c" the host is c. The user info itself is dropped and only the
  // flag remembers it.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    address.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // Brackets are handled first because an IPv6 host contains colons, and the search for ":" below
  // would take the first of them as the start of the port.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (!valid_host(host)) return std::nullopt;
  address.host = lowered(host);
  // A colon with nothing after it is accepted and means the default port.
  if (port_text && !port_text->empty()) {
    unsigned long value = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Tested after every digit, so a long run of digits ends here before value can overflow.
      if (value > 65535) return std::nullopt;
    }
    // The default port is not stored, so https addresses with and without ":443" come out of
    // written() alike.
    if (value != default_port(address.scheme)) address.port = static_cast<std::uint16_t>(value);
  }

  // The fragment must be cut before the query, since a "?" after "#" belongs to the fragment:
  // "/a#b?c" has the fragment "b?c" and no query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    address.fragment = escape(rest.substr(hash + 1), Part::Fragment);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    address.query = escape(rest.substr(question + 1), Part::Query);
    rest = rest.substr(0, question);
  }
  // Runs last, when only the path is left, so slashes and dots in the query or fragment are not
  // taken for segments. An empty path becomes "/".
  address.path = normalise_path(std::string(rest));
  return address;
}

}  // namespace tarnwick::gallery
