// The page's files, carried inside the executable brotli-compressed and decompressed per request.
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

// The content type the doors send for a file name, by its extension.
std::string_view content_type_for(std::string_view path);

// The content security policy sent with the page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'";

}  // namespace tarnwick::platform
