// The provider's record of a stored file, as a provider's reader fills it.
#pragma once

#include <cstdint>
#include <limits>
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

// What a lookup answers when the name is held by something that is not a file (a folder): a
// record that no original can match, so the upload of that name fails instead of going beside it.
inline RemoteFile no_file_record() {
  return RemoteFile{.id = "", .checksum = std::nullopt, .size = std::numeric_limits<std::uint64_t>::max()};
}

}  // namespace tarnwick
