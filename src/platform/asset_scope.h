// Which files on disk the page may load as images: only those inside the allowed cache folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// Every file the asset scope serves is a JPEG: the application writes its previews and
// thumbnails in no other format. Both doors send it with this type, never one guessed from a
// name, so that a file planted among them (an SVG, an HTML page) cannot open as a page on the
// app's own origin, and with this policy, under which even a file opened on its own runs nothing.
inline constexpr std::string_view kAssetContentType = "image/jpeg";
inline constexpr std::string_view kAssetPolicy = "default-src 'none'; sandbox";

class AssetScope {
 public:
  // The allowed folders. They may not exist yet (their writers make them later), so they are
  // canonicalised at each check rather than here.
  explicit AssetScope(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}

  // The canonical path of an existing regular file named "*.jpg" that lies inside one of the
  // allowed folders once every symbolic link and ".." is resolved; nothing otherwise. `path` is
  // the request's path after URL-decoding, and must be absolute. Safe from any thread.
  std::optional<std::filesystem::path> resolve(std::string_view path) const;

 private:
  std::vector<std::filesystem::path> roots_;
};

}  // namespace tarnwick::platform
