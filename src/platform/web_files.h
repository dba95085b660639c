// The page's files, carried inside the executable brotli-compressed: sent as they are to a browser
// that takes brotli, decompressed per request for one that does not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

struct WebFile {
  std::string body;
  std::string_view content_type;
};

// Looks a path key up ("/" gives "/index.html") and decompresses its body; nothing for an
// unknown key. Safe from any thread.
std::optional<WebFile> find_web_file(std::string_view key);

// A file's bytes as carried, brotli-compressed; they live as long as the program.
struct CompressedWebFile {
  std::string_view brotli;
  std::string_view content_type;
};

// Looks a path key up as find_web_file does, without decompressing.
std::optional<CompressedWebFile> find_compressed_web_file(std::string_view key);

// Whether an Accept-Encoding header value accepts brotli ("br" listed without q=0).
bool accepts_brotli(std::string_view accept_encoding);

// The content security policy sent with the page. Beyond what the page loads: no other site may
// frame it (to click its buttons through a disguise), a planted <base> cannot move its links, and
// no form of it is ever sent anywhere (the page's forms are handled by its script alone).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

}  // namespace tarnwick::platform
