// A job destination that is a cloud folder: "cloud:" + provider key + "?" + a form-encoded query
// with `folder` (the provider's folder id) and `label` (its display text).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/cloud_provider.h"

namespace tarnwick {

struct CloudDestination {
  CloudProvider provider;
  std::string folder;  // may be empty: Dropbox's top folder
  std::string label;   // empty when the string has none
  bool operator==(const CloudDestination&) const = default;
};

// The parsed destination, or nothing when the text is not a valid cloud destination string
// (every other text is a local folder). Pure; never fails otherwise.
std::optional<CloudDestination> parse_cloud_destination(std::string_view text);

// Whether a destination text is taken as cloud by its prefix alone (first six bytes "cloud:").
inline bool has_cloud_prefix(std::string_view text) { return text.starts_with("cloud:"); }

}  // namespace tarnwick
