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
    return c.changes() > 0;
  });
}

Result<void> approve_review_files(Store& store, std::string_view job_id, const std::vector<std::int64_t>& file_ids,
                                  std::vector<std::int64_t>& moved) {
  return store.with_conn([&](Connection& c) -> Result<void> {
    for (std::int64_t id : file_ids) {
      // The condition makes approval idempotent: of two calls approving one photo only the first
      // moves it, so the photo enters the publish queue once.
      auto r = c.run("UPDATE files SET upload_status = 'pending' WHERE job_id = ?1 AND id = ?2 AND upload_status = 'review'",
                     job_id, id);
      if (!r) return fail(r.error());
      if (c.changes() > 0) moved.push_back(id);
    }
    return {};
  });
}

}  // namespace tarnwick::db
