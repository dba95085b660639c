/*
 * Checks reads through a file descriptor against the same bytes held in memory. One test sends the
 * same reads to a FileSource, with two buffer sizes, and to a SpanSource, which must agree on
 * success and content. The other grows a vector with read_prefix in two steps and tries a bad
 * descriptor.
 */
#include "capture/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/fixtures.h"
#include "testing/temp_dir.h"

namespace tarnwick::capture {
namespace {

using testing::Bytes;

TEST(FileSource, BufferedReadsMatchTheFileEverywhere) {
  // Reads around the buffer's edges, backwards, larger than the buffer and past the end.
  const testing::TempDir dir;
  Bytes bytes(20000);
  // The low byte of i * 7 alone repeats after 256 bytes. Adding i / 251 breaks that: byte 0 is 0
  // and byte 256 is 1, so a read 256 bytes off shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  testing::write_bytes(dir / "file", bytes);
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SpanSource memory(bytes);
  for (std::size_t buffer : {0, 8192}) {
    FileSource file(fd, bytes.size(), buffer);
    struct Read {
      std::uint64_t offset;
      std::size_t length;
    };
    // 8190+4 straddles offset 8192, and 19997+4 ends one byte past the file. The last offset plus
    // its length wraps round to 2, which a bounds check on the sum would let through.
    for (const Read r :
         {Read{0, 4}, Read{8190, 4}, Read{8188, 4}, Read{4, 8191}, Read{100, 9000}, Read{19996, 4}, Read{19990, 8},
          Read{19997, 4}, Read{20000, 0}, Read{20001, 0}, Read{3, 2}, Read{~0ull - 1, 4}}) {
      std::vector<std::uint8_t> from_file(r.length, 0xEE), from_memory(r.length, 0xEE);
      const bool file_ok = file.read_at(r.offset, from_file);
      const bool memory_ok = memory.read_at(r.offset, from_memory);
      EXPECT_EQ(file_ok, memory_ok) << buffer << " " << r.offset << "+" << r.length;
      if (file_ok && memory_ok) {
        EXPECT_EQ(from_file, from_memory) << buffer << " " << r.offset << "+" << r.length;
      }
    }
  }
  ::close(fd);
}

TEST(ReadPrefix, ExtendsWhatWasReadUpToTheLimitOrTheEnd) {
  const testing::TempDir dir;
  Bytes bytes(5000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  testing::write_bytes(dir / "file", bytes);
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> head;
  ASSERT_TRUE(read_prefix(fd, 1000, head));
  EXPECT_EQ(head, Bytes(bytes.begin(), bytes.begin() + 1000));
  // head already holds 1000 bytes. Reading again from offset 0 would put 0 at index 1000, where
  // 232 belongs.
  ASSERT_TRUE(read_prefix(fd, 8000, head));
  EXPECT_EQ(head, bytes);
  ::close(fd);
  std::vector<std::uint8_t> unreadable;
  EXPECT_FALSE(read_prefix(-1, 10, unreadable));
  EXPECT_TRUE(unreadable.empty());
}

}  // namespace
}  // namespace tarnwick::capture
