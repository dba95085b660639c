/*
 * Turns the text of a drop into local paths in three steps: the list is cut into lines, each line
 * is judged as a file URI, and the path in it has its escapes decoded. A line refused at one of
 * these steps is left out and the rest still count. Nothing is kept between calls.
 */
#include "platform/dropped_paths.h"

#include <optional>

#include "util/text.h"

namespace tarnwick::platform {
namespace {

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // Stepping over both digits decodes each escape once: "%2541" gives "%41", not "A".
    i += 2;
  }
  return out;
}

std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || ascii_lower(uri.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && ascii_lower(host) != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // A query or fragment has no place in a file's address; "#" and "?" in a name are escaped.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto path = percent_decoded(rest);
  // These tests need the decoded bytes: "%00" and "%FF" are plain ASCII before.
  if (!path || path->find('\0') != std::string::npos || !is_valid_utf8(*path)) return std::nullopt;
  return path;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline has `end` at npos: it was taken whole, and emptying the text
    // ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    if (auto path = local_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace tarnwick::platform
