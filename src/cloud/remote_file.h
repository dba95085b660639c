// The provider's record of a stored file, as a provider's reader fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

struct RemoteFile {
  // The provider's id of the file, as the provider sent it.
  std::string id;
  // The provider's own checksum of the stored bytes (Dropbox `content_hash`, Box `sha1`, Google
  // Drive `md5Checksum`), lower-cased by the reader; absent when the provider sent none.
  std::optional<std::string> checksum;
  std::uint64_t size = 0;

  bool operator==(const RemoteFile&) const = default;
};

}  // namespace tarnwick
