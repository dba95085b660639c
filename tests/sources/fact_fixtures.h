// Cards made at test time for the facts store and the stages: JPEGs with an EXIF date and
// camera, written with a chosen modification time, and rewritten behind the store's back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capture/fixtures.h"
#include "sources/walk.h"

namespace tarnwick::testing {

// 2024-06-01 14:03:22 and 2024-06-02 10:00:00 on the capture clock.
inline constexpr std::int64_t kFirstShot = 1717250602;
inline constexpr std::int64_t kSecondShot = 1717322400;
inline constexpr const char* kFirstDate = "2024:06:01 14:03:22";
inline constexpr const char* kSecondDate = "2024:06:02 10:00:00";

// A decodable 16 x 16 JPEG whose EXIF (IFD0 DateTime and Model) says when and with what.
inline Bytes exif_jpeg(std::string_view date, std::string_view model) {
  const std::uint32_t tail = tiff_tail_offset(2);
  const Bytes tiff = tiff_block({{0x0110, 2, static_cast<std::uint32_t>(model.size() + 1), tail + 20}, {0x0132, 2, 20, tail}},
                                0, concat({text_bytes(date), Bytes{0}, text_bytes(model), Bytes{0}}));
  const Bytes app1 = concat({Bytes{0xFF, 0xE1}, be(2 + 6 + tiff.size(), 2), text_bytes("Exif"), Bytes{0, 0}, tiff});
  const Bytes jpeg = tiny_jpeg();
  return concat({Bytes{0xFF, 0xD8}, app1, Bytes(jpeg.begin() + 2, jpeg.end())});
}

inline void set_times(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline void put_dated_file(const std::filesystem::path& path, const Bytes& bytes, std::int64_t mtime = 1717000000,
                           long nanoseconds = 250) {
  std::filesystem::create_directories(path.parent_path());
  write_bytes(path, bytes);
  set_times(path, mtime, nanoseconds);
}

// Writes other bytes of the same length into the file and puts its old times back, so that
// only a reader of the content can tell that anything changed.
inline void rewrite_unnoticed(const std::filesystem::path& path, const Bytes& bytes) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size()) << "the rewrite must keep the size";
  write_bytes(path, bytes);
  set_times(path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

inline SourceFile source_file(const std::filesystem::path& root, const std::string& rel) {
  struct stat st {};
  EXPECT_EQ(::stat((root / rel).c_str(), &st), 0) << rel;
  return SourceFile{rel, static_cast<std::uint64_t>(st.st_size),
                    FileTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

}  // namespace tarnwick::testing
