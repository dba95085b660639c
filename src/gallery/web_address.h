// Web addresses that the gallery service hands us for the user to open, read the way a browser
// reads them. The browser, not libcurl, is what finally interprets such an address, so the check
// that decides whether it stays inside the user's studio must agree with the browser about its
// scheme, host, port and path; the written form we hand on is one the browser reads back to the
// very same parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::gallery {

struct WebAddress {
  std::string scheme;  // lower case, without ":"
  // Only http and https addresses have the parts below; any other scheme is kept as an opaque
  // address that never shares an origin with the service.
  bool has_origin = false;
  bool has_userinfo = false;  // a user name or password was written (even an empty one)
  std::string host;           // lower case
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // begins with "/", dot segments removed, escaped
  std::optional<std::string> query;    // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::uint16_t effective_port() const;
  bool same_origin(const WebAddress& other) const;
  // The address written back: scheme, "://", host, ":port" when not the default, path, query
  // and fragment. Opaque addresses are not written back; callers never open them.
  std::string written() const;
};

// Reads an absolute address. Nullopt when the text is not one: no scheme, a bare path, an http(s)
// address without a host, a host a browser would read differently from us (non-ASCII, escapes,
// characters it forbids), or a port that is not a number up to 65535.
std::optional<WebAddress> parse_web_address(std::string_view text);

// Whether the authority of the absolute address `text`, taken as widely as any reader takes it
// (after the scheme's colon and slashes, up to the first "/", "?" or "#"), holds a backslash or
// an "@"; false for a text without a scheme. A browser
// ends the host at a backslash where libcurl reads on to an "@" and a host after it, so such an
// address can name one server to the check that reads it here and another to the connection;
// and a user name is never part of an address a service hands out for us to call.
bool authority_has_two_readings(std::string_view text);

}  // namespace tarnwick::gallery
