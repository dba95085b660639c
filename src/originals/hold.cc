/*
 * Maps a failure kind to at most one write on the stored originals, passing on that write's
 * result.
 */
#include "originals/hold.h"

#include "db/originals.h"

namespace tarnwick::originals {

Result<void> hold_originals(db::Store& store, std::string_view job_id, std::string_view key,
                            const OriginalFailure& failure, bool whole_job) {
  using Kind = OriginalFailure::Kind;
  switch (failure.kind) {
    case Kind::Missing:
    case Kind::Refused:
      return db::set_original_status(store, job_id, key, "failed", failure.message, std::nullopt);
    case Kind::PlanRequired:
      // The key plays no part here, since the hold covers the whole job.
      if (whole_job) return db::hold_waiting_originals(store, job_id, failure.message, failure.upgrade_url);
      return db::set_original_status(store, job_id, key, "held", failure.message, failure.upgrade_url);
    case Kind::Retry:
    case Kind::SignedOut:
    case Kind::ChecksumMismatch:
      break;
  }
  // Success here means only that nothing was written; the caller must deal with these kinds
  // itself.
  return {};
}

}  // namespace tarnwick::originals
