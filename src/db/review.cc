/*
 * Looks up jobs and makes conditional updates to photos held for review. Both updates carry the
 * status test in their own WHERE clause and learn from the changed-row count whether it held, so
 * no earlier read can go stale before the write. Once approval has set 'pending', a later edit
 * matches no row.
 */
#include "db/review.h"

#include <vector>

namespace tarnwick::db {

Result<bool> job_exists(Store& store, std::string_view job_id) {
  return store.with_conn([&](Connection& c) -> Result<bool> {
    auto found = c.first<std::int64_t>("SELECT 1 FROM jobs WHERE id = ?1", job_id);
    if (!found) return fail(found.error());
    return found->has_value();
  });
}

Result<bool> set_review_edits(Store& store, std::string_view job_id, std::int64_t file_id, std::uint8_t rotate,
                              float straighten) {
  return store.with_conn([&](Connection& c) -> Result<bool> {
    auto r = c.run(
        "UPDATE files SET rotate = ?3, straighten = ?4 WHERE job_id = ?1 AND id = ?2 AND upload_status = 'review'",
        job_id, file_id, static_cast<std::int64_t>(rotate), static_cast<double>(straighten));
    if (!r) return fail(r.error());
    // SQLite counts matched rows even when the new values equal the old, so storing the same edit
    // twice gives true both times.
    return c.changes() > 0;
  });
}

Result<bool> approve_review_file(Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](Connection& c) -> Result<bool> {
    auto r = c.run("UPDATE files SET upload_status = 'pending' WHERE job_id = ?1 AND id = ?2 AND upload_status = 'review'",
                   job_id, file_id);
    if (!r) return fail(r.error());
    return c.changes() > 0;
  });
}

}  // namespace tarnwick::db
