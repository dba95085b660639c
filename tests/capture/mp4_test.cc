/*
 * Checks the search for an MP4 box on byte strings put together box by box. The search steps from
 * one header to the next inside a given range, and the size field of each header decides where the
 * next one is read. Most rows therefore bend that field or the limits of the range, and expect
 * either exact offsets or no box.
 */
#include "capture/mp4.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "capture/fixtures.h"

namespace tarnwick::capture {
namespace {

using testing::be;
using testing::box;
using testing::Bytes;
using testing::concat;
using testing::text_bytes;

// Turns the result into a pair of content offset and end offset, so that a table row can compare
// it with ==.
std::optional<std::pair<std::uint64_t, std::uint64_t>> found(const Bytes& bytes, std::uint64_t start, std::uint64_t end,
                                                             std::string_view type) {
  SpanSource source(bytes);
  const auto box = find_mp4_box(source, start, end, type);
  if (!box) return std::nullopt;
  return std::pair(box->content, box->end);
}

TEST(FindMp4Box, WalksSiblingHeadersWithinTheRange) {
  using Span = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  const Bytes ftyp = box("ftyp", text_bytes("isom0000"));  // 16 bytes
  const Bytes moov = box("moov", Bytes(8, 0));             // 16 bytes
  // A size of 1 means that a 64-bit size follows the type. That size counts the longer header too:
  // 16 header bytes and 8 of content make 24.
  const Bytes large = concat({be(1, 4), text_bytes("mdat"), be(24, 8), Bytes(8, 0)});
  const Bytes to_end = concat({be(0, 4), text_bytes("mdat"), Bytes(8, 0)});
  struct Case {
    const char* name;
    Bytes bytes;
    // Offsets count from the first byte of the buffer, not from start: a search from 16 that meets
    // moov there reports 24 and 32.
    std::uint64_t start, end;
    const char* type;
    Span box;
  };
  // A bad size ends the search even when a sound moov follows, because the next header can't be
  // located. A box that crosses the end of the range is not clipped: moov ends at 32, so a range
  // ending at 31 finds nothing.
  const Case cases[] = {
      {"the second box", concat({ftyp, moov}), 0, 32, "moov", Span({24, 32})},
      {"the first of two", concat({moov, moov}), 0, 32, "moov", Span({8, 16})},
      {"after a 64-bit size", concat({large, moov}), 0, 40, "moov", Span({32, 40})},
      {"a 64-bit size itself", concat({ftyp, large}), 0, 40, "mdat", Span({32, 40})},
      {"size 0 runs to the end of the range", concat({ftyp, to_end}), 0, 32, "mdat", Span({24, 32})},
      {"size 0 swallows what follows", concat({to_end, moov}), 0, 32, "moov", std::nullopt},
      {"inside a range", concat({ftyp, moov, moov}), 16, 48, "moov", Span({24, 32})},
      {"missing", concat({ftyp, moov}), 0, 32, "mvhd", std::nullopt},
      {"64-bit size below 16", concat({be(1, 4), text_bytes("mdat"), be(15, 8), moov}), 0, 32, "moov", std::nullopt},
      {"64-bit size near 2^64", concat({be(1, 4), text_bytes("mdat"), be(~0ull - 3, 8), moov}), 0, 32, "moov",
       std::nullopt},
      {"size below 8", concat({be(7, 4), text_bytes("free"), moov}), 0, 24, "moov", std::nullopt},
      {"box past the end of the range", concat({ftyp, moov}), 0, 31, "moov", std::nullopt},
      {"fewer than 8 bytes left", concat({ftyp, Bytes(7, 0)}), 0, 23, "moov", std::nullopt},
      {"start after end", concat({ftyp, moov}), 24, 16, "moov", std::nullopt},
      {"range beyond the bytes", concat({ftyp, box("free", Bytes(100, 0))}), 0, 4096, "moov", std::nullopt},
      {"type of three letters", concat({ftyp, moov}), 0, 32, "moo", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.bytes, c.start, c.end, c.type), c.box) << c.name;
}

}  // namespace
}  // namespace tarnwick::capture
