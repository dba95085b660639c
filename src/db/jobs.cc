#include "db/jobs.h"

namespace tarnwick::db {

Result<void> set_job_status(Store& store, std::string_view job_id, std::string_view status) {
  return store.with_conn(
      [&](Connection& c) { return c.run("UPDATE jobs SET status = ?1 WHERE id = ?2", status, job_id); });
}

Result<std::vector<std::string>> interrupted_job_ids(Store& store) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto r = c.each_row(
        "SELECT id FROM jobs WHERE status IN ('running', 'paused', 'queued') ORDER BY created_at DESC",
        [&](const Statement& row) -> Result<void> {
          auto id = row.get<std::string>(0);
          if (!id) return fail(id.error());
          ids.push_back(std::move(*id));
          return {};
        });
    if (!r) return fail(r.error());
    return ids;
  });
}

}  // namespace tarnwick::db
