// A culled job on a real working drive for the hand-off tests: its files copied and scored, its
// decisions set by the user's overrides, so a test says exactly which photo is a keeper.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/cull.h"
#include "db/jobs.h"
#include "db/store.h"
#include "testing/files.h"

namespace tarnwick::testing {

struct CulledFile {
  std::string rel_path;
  std::optional<FileKind> kind;  // none: a file of no kind the job copies all the same (a sidecar)
  std::string decision;  // "keeper", "look", "similar" or "reject"; empty: not scored (a video)
};

// Inserts the job (complete, every copy verified, every photo scored with `decision` as the
// user's override) and writes each file, with bytes of its own, where the copy put it on
// `drive`. Destinations after the drive are `more`, with `roles` by position.
inline void add_culled_job(db::Store& store, const std::string& id, const std::filesystem::path& drive,
                           const std::vector<CulledFile>& files, std::vector<std::string> more = {},
                           std::vector<db::DestinationRole> roles = {}) {
  db::NewJob job;
  job.id = id;
  job.source = "/media/card";
  job.source_label = "EOS R5";
  job.folder_name = "Wedding";
  job.cull = true;
  job.destinations = {drive.string()};
  job.destinations.insert(job.destinations.end(), more.begin(), more.end());
  job.destination_roles = std::move(roles);
  std::vector<db::NewJobFile> rows;
  for (const auto& f : files) {
    rows.push_back({f.rel_path, std::nullopt, ("bytes of " + f.rel_path).size(), f.kind});
  }
  ASSERT_TRUE(db::insert_job(store, job, rows));
  auto sql = [&](const std::string& text) {
    auto r = store.with_conn([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << text;
  };
  sql("UPDATE jobs SET status = 'complete' WHERE id = '" + id + "'");
  sql("UPDATE copies SET status = 'verified' WHERE job_id = '" + id + "'");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    put_file(drive / "Wedding" / f.rel_path, "bytes of " + f.rel_path);
    const std::string where = " WHERE job_id = '" + id + "' AND id = " + std::to_string(i);
    if (f.decision.empty()) {
      sql("UPDATE files SET cull_status = 'n/a'" + where);
      continue;
    }
    sql("UPDATE files SET cull_status = 'done', cull_override = '" + f.decision + "'" + where);
    db::CullSignals signals;
    signals.captured_at = 1700000000 + static_cast<std::int64_t>(i) * 600;
    signals.peak = 1.0;
    signals.width = 6000;
    signals.height = 4000;
    signals.faces = std::vector<db::FaceSignal>{};
    ASSERT_TRUE(db::save_cull_signals(store, id, static_cast<std::int64_t>(i), signals));
  }
}

}  // namespace tarnwick::testing
