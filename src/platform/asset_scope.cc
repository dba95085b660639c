#include "platform/asset_scope.h"

#include <algorithm>
#include <system_error>

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

// Component-wise, so that "/cache/previews-old/x" is not taken for a file in "/cache/previews".
bool is_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto r = folder.begin(); r != folder.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();
}

}  // namespace

std::optional<fs::path> AssetScope::resolve(std::string_view path) const {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path file = fs::canonical(fs::path(path), ec);
  // The name that counts is the file's own, not a link's pointing at it.
  if (ec || file.extension() != ".jpg" || !fs::is_regular_file(file, ec) || ec) return std::nullopt;
  for (const auto& root : roots_) {
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (is_inside(file, canonical_root)) return file;
  }
  return std::nullopt;
}

}  // namespace tarnwick::platform
