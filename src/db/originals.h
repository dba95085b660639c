// The rows of the RAW originals archive: one `originals` row per archived item of a job (a RAW
// original or the XMP sidecar beside it) and one `original_parts` row per part that storage has
// accepted. Everything an upload learns lives here, which is what lets a later pass, or a later
// run of the application, resume where the last one stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/store.h"

namespace tarnwick::db {

// One `originals` row as an upload reads it.
struct OriginalRow {
  std::string path;                        // the archive path last sent; empty before a start
  std::optional<std::string> original_id;  // the service's id of the original
  std::optional<std::int64_t> part_size;
  std::optional<std::string> expires_at;   // the upload's expiry as the service wrote it
  std::string status;                      // "pending", "uploading", "held", "failed", "complete"
  std::int64_t restarts = 0;               // checksum restarts so far
  std::string sha256;                      // empty when none is stored
  std::int64_t size = 0;                   // 0 when none is stored
};

// One stored part: its number (from 1) and the ETag storage gave for it.
struct UploadedPart {
  std::int64_t n = 0;
  std::string etag;
};

// The row of (job, key), or none when the original has no row.
Result<std::optional<OriginalRow>> load_original_row(Store& store, std::string_view job_id, std::string_view key);

// Sets status, error and upgrade address together (absent ones store NULL). A missing row is
// not an error: nothing changes.
Result<void> set_original_status(Store& store, std::string_view job_id, std::string_view key, std::string_view status,
                                 const std::optional<std::string>& error, const std::optional<std::string>& upgrade_url);

// Inserts the row as "pending", or updates an existing one's relative path, SHA-256 and size
// (its file id only when one is given) and leaves its status and upload state alone.
Result<void> upsert_original(Store& store, std::string_view job_id, std::string_view key,
                             std::optional<std::int64_t> file_id, std::string_view rel_path, std::string_view sha256,
                             std::int64_t size);

// The stored parts in ascending part number.
Result<std::vector<UploadedPart>> load_uploaded_parts(Store& store, std::string_view job_id, std::string_view key);

// Stores the part's ETag, replacing an earlier one for the same part number.
Result<void> save_part_etag(Store& store, std::string_view job_id, std::string_view key, std::int64_t n,
                            std::string_view etag);

// The archive path of an original already archived, after the service moved it.
Result<void> set_original_path(Store& store, std::string_view job_id, std::string_view key, std::string_view path);

// The original is archived: status "complete" at `path` under the service's id; error and
// upgrade address cleared.
Result<void> mark_original_complete(Store& store, std::string_view job_id, std::string_view key, std::string_view path,
                                    std::string_view original_id);

// A plan hold for the whole job, in one statement: every "pending" or "uploading" original of
// the job becomes "held" with the message and upgrade address; rows in other states stay.
Result<void> hold_waiting_originals(Store& store, std::string_view job_id, std::string_view message,
                                    std::string_view upgrade_url);

// A start the service accepted with an upload, in two accesses: the parts of any earlier upload
// are deleted first, then the row takes the new upload's path, ids, part size and expiry, status
// "uploading", error and upgrade address cleared.
struct UploadStart {
  std::string path;
  std::string original_id;
  std::string upload_id;
  std::int64_t part_size = 0;
  std::optional<std::string> expires_at;
};
Result<void> record_upload_start(Store& store, std::string_view job_id, std::string_view key, const UploadStart& start);

// After the service rejected the checksum once: under one lock the stored parts are deleted and
// the row goes back to "pending" without an upload, with `restarts` raised by one.
Result<void> restart_original_upload(Store& store, std::string_view job_id, std::string_view key);

// The working copy is no longer the file that came off the card: "failed" with `message`, and
// the stored SHA-256 and size are cleared, so an original put back to "pending" is hashed and
// compared again instead of archiving the copy that failed the comparison.
Result<void> fail_mismatching_copy(Store& store, std::string_view job_id, std::string_view key,
                                   std::string_view message);

// A plan hold of the whole job, both statements under one lock: the job's "pending" and
// "uploading" originals become "held" with `message` and `upgrade_url` (NULL when none), then the
// job keeps the same text and address as its hold. The second statement is not run when the
// first fails; the two are not one transaction.
Result<void> hold_job_originals(Store& store, std::string_view job_id, std::string_view message,
                                const std::optional<std::string>& upgrade_url);

// Whether the job has a plan hold. Fails with the store error, also when the job has no row.
Result<bool> job_originals_held(Store& store, std::string_view job_id);

// The ids of the jobs whose originals setting is not "off", newest first.
Result<std::vector<std::string>> jobs_with_originals(Store& store);

}  // namespace tarnwick::db
