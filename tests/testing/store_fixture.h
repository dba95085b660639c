// A fresh job store per test, and short ways to write and read it with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/store.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

// The first column of every row of a query, as text; NULL is "(null)".
inline std::vector<std::string> first_column_texts(db::Store& store, const std::string& query) {
  std::vector<std::string> out;
  auto r = store.with_conn([&](db::Connection& c) {
    return c.each_row(query, [&](const db::Statement& row) -> Result<void> {
      out.push_back(row.get<std::string>(0).value_or("(null)"));
      return {};
    });
  });
  EXPECT_TRUE(r) << r.error().text() << "\n" << query;
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = db::open_store(dir_ / "data");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  void sql(const std::string& text) {
    auto r = store_->with_conn([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << text;
  }

  // Every row of a query, its columns joined by '|', NULL written as "-".
  std::vector<std::string> rows(const std::string& query) {
    std::vector<std::string> out;
    auto r = store_->with_conn([&](db::Connection& c) {
      return c.each_row(query, [&](const db::Statement& row) -> Result<void> {
        std::string line;
        for (int i = 0; i < row.column_count(); ++i) {
          if (i > 0) line += '|';
          if (row.is_null(i)) {
            line += '-';
          } else if (auto n = row.get<std::int64_t>(i)) {
            line += std::to_string(*n);
          } else if (auto t = row.get<std::string>(i)) {
            line += *t;
          } else {
            line += std::to_string(row.get<double>(i).value_or(-1));
          }
        }
        out.push_back(std::move(line));
        return {};
      });
    });
    EXPECT_TRUE(r) << r.error().text() << "\n" << query;
    return out;
  }

  // The one row of a query, or a note saying how many rows there were.
  std::string one(const std::string& query) {
    auto r = rows(query);
    return r.size() == 1 ? r[0] : "(" + std::to_string(r.size()) + " rows)";
  }

  std::int64_t count(const std::string& query) {
    auto r = one(query);
    return r.find_first_not_of("-0123456789") == std::string::npos && !r.empty() ? std::stoll(r) : -1;
  }

  // A running job row with the given extra columns and their SQL values.
  void add_job(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "") {
    sql("INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality" +
        extra_columns + ") VALUES ('" + id + "', '2025-06-01T10:00:00Z', '/media/card', 'EOS', 'Smith Wedding', 'g', "
        "'G', 'running', 2048, 85" + extra_values + ")");
  }

  TempDir dir_;
  std::shared_ptr<db::Store> store_;
};

}  // namespace tarnwick::testing
