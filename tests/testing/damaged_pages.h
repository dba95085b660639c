// Damage done to a real SQLite file of the application as a disk does it: a page overwritten with
// garbage, or a page written where another belongs. The file must be closed and checkpointed
// (its last connection gone), so that its pages are all in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace tarnwick::testing {

inline constexpr std::int64_t kPageSize = 4096;

// The first page of the table or index `name`, read on a connection of its own.
inline std::int64_t root_page(const std::filesystem::path& file, const std::string& name) {
  auto conn = db::Connection::open(file);
  EXPECT_TRUE(conn) << conn.error().text();
  auto page = conn->scalar<std::int64_t>("SELECT rootpage FROM sqlite_master WHERE name = ?1", name);
  EXPECT_TRUE(page) << name << ": " << page.error().text();
  conn->keep_wal_on_close();
  return page.value_or(0);
}

// The leaf pages of the table `name` in the order its rows are read.
inline std::vector<std::int64_t> leaf_pages(const std::filesystem::path& file, const std::string& name) {
  auto conn = db::Connection::open(file);
  EXPECT_TRUE(conn) << conn.error().text();
  auto pages = conn->column<std::int64_t>(
      "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path", name);
  EXPECT_TRUE(pages) << name << ": " << pages.error().text();
  conn->keep_wal_on_close();
  return pages.value_or(std::vector<std::int64_t>{});
}

inline std::string read_page(const std::filesystem::path& file, std::int64_t page) {
  std::ifstream in(file, std::ios::binary);
  in.seekg((page - 1) * kPageSize);
  std::string bytes(kPageSize, '\0');
  in.read(bytes.data(), kPageSize);
  EXPECT_EQ(in.gcount(), kPageSize) << file << " has no page " << page;
  return bytes;
}

inline void write_page(const std::filesystem::path& file, std::int64_t page, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp((page - 1) * kPageSize);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << file;
}

// Fills the page with 0xff bytes.
inline void spoil_page(const std::filesystem::path& file, std::int64_t page) {
  write_page(file, page, std::string(kPageSize, '\xff'));
}

// Writes page `from` over page `to`: each still reads as a sound page, but `to` holds what it
// does not own.
inline void misdirect_page(const std::filesystem::path& file, std::int64_t from, std::int64_t to) {
  write_page(file, to, read_page(file, from));
}

inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tarnwick::testing
