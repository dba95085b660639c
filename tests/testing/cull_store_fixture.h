// A fresh job store with culled jobs and photos written by plain SQL, for the tests of the cull
// and the judge that work on the store's rows.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "db/store.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

// Rows are written directly, so a test can put a job or photo into a chosen state without running
// the steps that lead to it. Add the job first, since destinations and files refer to its id.
// Values go between single quotes as they are, so they must contain none.
class CullStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests can use store_ without checking
  // it.
  void SetUp() override {
    auto s = db::open_store(dir_ / "data");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  // ASSERT_TRUE returns from this helper only; the test itself goes on, marked as failed.
  void exec(const std::string& sql) {
    auto r = store_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }

  void add_job(const std::string& id, bool cull = true, bool select_first = false) {
    exec(fmt::format(
        "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality, cull, select_first) VALUES ('{}', '2026-01-01T00:00:00Z', '{}', "
        "'CARD', 'Wedding', '', '', 'running', 2048, 85, {}, {})",
        id, (dir_ / "card").string(), cull ? 1 : 0, select_first ? 1 : 0));
  }

  void add_destination(const std::string& job, int idx, const std::string& path) {
    exec(fmt::format("INSERT INTO destinations (job_id, idx, path) VALUES ('{}', {}, '{}')", job, idx, path));
  }

  // `extra` sets further columns: "cull_status = 'done', rotate = 3".
  void add_file(const std::string& job, std::int64_t id, const std::string& rel, const std::string& extra = "",
                const std::string& kind = "jpeg") {
    exec(fmt::format(
        "INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_status) "
        "VALUES ('{}', {}, '{}', 100, '{}', 'pending', 'pending', 'pending')",
        job, id, rel, kind));
    // Runs after the insert, so extra can also replace the 'pending' defaults. Both job and id are
    // matched, which leaves an equal id in another job untouched.
    if (!extra.empty()) exec(fmt::format("UPDATE files SET {} WHERE job_id = '{}' AND id = {}", extra, job, id));
  }

  // Reads the first column. A NULL gives an empty optional, and so does a failed query, which also
  // fails the test.
  std::optional<std::string> text(const std::string& sql) {
    std::optional<std::string> out;
    auto r = store_->with_conn([&](db::Connection& c) {
      return c.one_row(sql, [&](const db::Statement& row) -> Result<void> {
        auto v = row.get<std::optional<std::string>>(0);
        if (!v) return fail(v.error());
        out = *v;
        return {};
      });
    });
    EXPECT_TRUE(r) << r.error().text() << "\n" << sql;
    return out;
  }

  TempDir dir_;
  std::shared_ptr<db::Store> store_;
};

}  // namespace tarnwick::testing
