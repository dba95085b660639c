#include "db/jobs.h"

namespace tarnwick::db {

Result<void> set_job_status(Store& store, std::string_view job_id, std::string_view status) {
  return store.with_conn(
      [&](Connection& c) { return c.run("UPDATE jobs SET status = ?1 WHERE id = ?2", status, job_id); });
}

}  // namespace tarnwick::db
