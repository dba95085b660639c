#include "db/job_lists.h"

namespace tarnwick::db {

Result<std::vector<UnfinishedJob>> list_unfinished_jobs(Store& store) {
  return store.with_conn([&](Connection& c) -> Result<std::vector<UnfinishedJob>> {
    std::vector<UnfinishedJob> jobs;
    auto r = c.each_row(
        "SELECT id, created_at, source_label, gallery_title, status, job_number, job_name FROM jobs "
        "WHERE status IN ('running', 'paused', 'stopped', 'queued') ORDER BY created_at DESC",
        [&](const Statement& row) -> Result<void> {
          RowReader r(row);
          UnfinishedJob job;
          job.id = r.next<std::string>();
          job.created_at = r.next<std::string>();
          job.source_label = r.next<std::string>();
          job.gallery_title = r.next<std::string>();
          job.status = r.next<std::string>();
          job.job_number = r.next<std::optional<std::string>>();
          job.job_name = r.next<std::optional<std::string>>();
          if (auto ok = r.status(); !ok) return ok;
          jobs.push_back(std::move(job));
          return {};
        });
    if (!r) return fail(r.error());
    return jobs;
  });
}

}  // namespace tarnwick::db
