// A cloud upload of one copy that the app refused after the provider had stored it: the provider
// answered success with a record (size, checksum) that is not the original's, and the file it
// made stands under the copy's name. Kept with the copy so that a later try can tell this file,
// the app's own, from one somebody else put there, and replace only it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"

namespace tarnwick::db {

struct RefusedUpload {
  std::string folder;  // the provider's id of the folder it was stored in (a path at Dropbox)
  std::string name;
  // The provider's record of the stored file, as its answer gave it.
  std::string file_id;
  std::uint64_t size = 0;
  std::optional<std::string> checksum;
  bool operator==(const RefusedUpload&) const = default;
};

// Keeps the refused upload of the copy, in place of any kept before; none forgets it.
Result<void> set_refused_upload(Store& store, std::string_view job_id, std::int64_t file_id, std::int64_t dest_idx,
                                const std::optional<RefusedUpload>& refused);
// The refused upload kept for the copy; none when there is none, or when what is kept cannot be
// read as one (it then proves nothing).
Result<std::optional<RefusedUpload>> refused_upload(Store& store, std::string_view job_id, std::int64_t file_id,
                                                    std::int64_t dest_idx);

}  // namespace tarnwick::db
