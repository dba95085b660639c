// Archiving one RAW original (or the XMP sidecar beside it): re-checking its working copy,
// starting or resuming its multipart upload, sending the missing parts to their pre-signed
// storage addresses one by one, and completing it. Every outcome is written to the original's
// row; anything not finished stays there for a later pass of the job's uploader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/records.h"
#include "db/store.h"
#include "gallery/gallery_access.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/http.h"
#include "util/pool.h"

namespace tarnwick::originals {

inline constexpr std::string_view kCopyNoLongerMatches =
    "The working copy no longer matches its original checksum · not uploaded";
inline constexpr std::string_view kChecksumRejectedTwice =
    "Plumeris rejected this original's checksum twice · not archived";

// One item to archive, as the job's uploader hands it over.
struct OriginalItem {
  std::optional<std::int64_t> file_id;  // the job's file; none for a sidecar
  std::string key;                      // the original's key in `originals`
  std::string rel_path;                 // relative to the job's source
  std::filesystem::path working_copy;   // the verified copy that is read and sent
  std::string archive_path;             // where it lands in the studio's archive
  std::optional<std::string> source_digest;  // the file's XXH3-128 off the card; none for a sidecar
};

// Where an upload sends what: the gallery service as the signed-in user, the part client for
// pre-signed storage addresses (part_client_settings), and the clock of the part retries.
struct OriginalsLink {
  gallery::GalleryAccess gallery;
  std::shared_ptr<const http::Client> parts;
  const Clock* clock = nullptr;
  // Where a working copy is hashed; none: on the uploader's own thread.
  std::shared_ptr<ThreadPool> blocking;
};

// Exactly `length` bytes of the working copy from `offset`, or the file error (a file shorter
// than that is an error too). Blocks on the disk.
Result<std::string> read_part_body(const std::filesystem::path& working_copy, std::uint64_t offset,
                                   std::uint64_t length);

// Whether an upload's expiry, as the service wrote it, has come at `now`: an RFC 3339 date and
// time (T, t or a space between date and time, a leap second accepted, an offset required) at or
// before `now`. A text that is not such a time never expires.
bool upload_expired(const std::optional<std::string>& expires_at, Clock::WallTime now);

// Archives one original of `job` and records the outcome on its row. `keep` is false when the
// job's layout does not keep this original: an archived one is still moved to its archive path,
// nothing new is sent. Succeeds for every handled outcome (archived, failed, held, nothing to
// do, or left "pending"/"uploading" for a later pass); fails only with a store error, a file
// error while sizing or hashing the working copy, or "Checksum task crashed: " and the cause when
// the hashing task broke down or was dropped. A stop ends it between parts, as a Retry does.
// Blocks on the network and the disk.
Result<void> upload_original(const OriginalsLink& link, db::Store& store, const db::JobRecord& job,
                             const OriginalItem& item, bool keep, std::stop_token stop = {});

}  // namespace tarnwick::originals
