#include "media/embedded_jpeg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media/embedded_jpeg_scan.h"

namespace tarnwick {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes segment(std::uint8_t type, const Bytes& payload) {
  const std::size_t length = payload.size() + 2;
  Bytes out{0xFF, type, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  append(out, payload);
  return out;
}

Bytes frame(std::uint16_t width, std::uint16_t height, std::uint8_t type = 0xC0) {
  return segment(type, {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                        static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 3, 1, 0x22, 0, 2,
                        0x11, 1, 3, 0x11, 1});
}

// The marker structure of a JPEG (not decodable pixels): what the scan reads. The entropy-coded
// data holds stuffed FF 00 bytes, a restart marker and a fill byte, as real scans do.
Bytes shell(std::uint16_t width, std::uint16_t height, const Bytes& app1 = {}) {
  Bytes out{0xFF, 0xD8};
  append(out, segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  if (!app1.empty()) append(out, segment(0xE1, app1));
  append(out, segment(0xDB, Bytes(65, 1)));
  append(out, frame(width, height));
  append(out, segment(0xC4, Bytes(20, 0)));
  append(out, {0xFF, 0xFF});  // fill byte before a marker
  append(out, segment(0xDA, {3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0}));
  append(out, {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0xFF, 0xFF, 0xD1, 0x9A, 0xBC});
  append(out, {0xFF, 0xD9});
  return out;
}

struct Placed {
  Bytes bytes;
  std::vector<ByteRange> ranges;  // where each added fragment landed
};

// A RAW-like file: a small TIFF-ish header, then each fragment after some filler.
Placed raw_with(const std::vector<Bytes>& fragments) {
  Placed placed;
  placed.bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
  for (const Bytes& fragment : fragments) {
    append(placed.bytes, Bytes(37, 0x5A));
    placed.ranges.push_back({placed.bytes.size(), placed.bytes.size() + fragment.size()});
    append(placed.bytes, fragment);
  }
  append(placed.bytes, Bytes(11, 0));
  return placed;
}

std::optional<ByteRange> find(const Bytes& bytes) { return find_embedded_jpeg(bytes); }

TEST(EmbeddedJpeg, ChoosesTheLargestQualifyingPreview) {
  const Placed three = raw_with({shell(160, 120), shell(1616, 1080), shell(6000, 4000)});
  EXPECT_EQ(find(three.bytes), three.ranges[2]);

  const Placed largest_first = raw_with({shell(6000, 4000), shell(1616, 1080)});
  EXPECT_EQ(find(largest_first.bytes), largest_first.ranges[0]);

  const Placed equal_areas = raw_with({shell(2000, 1000), shell(1000, 2000)});
  EXPECT_EQ(find(equal_areas.bytes), equal_areas.ranges[0]);

  // The longer side must reach 640: a 640-pixel strip qualifies, a 639-pixel square does not,
  // however large its area next to the strip.
  const Placed strip = raw_with({shell(639, 639), shell(640, 8)});
  EXPECT_EQ(find(strip.bytes), strip.ranges[1]);

  EXPECT_EQ(find(raw_with({shell(600, 400)}).bytes), std::nullopt);
  EXPECT_EQ(find(raw_with({shell(160, 120), shell(600, 400)}).bytes), std::nullopt);
}

TEST(EmbeddedJpeg, ShortOrBrokenInputHasNoPreview) {
  const Bytes whole = shell(1616, 1080);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", {0xFF, 0xD8, 0xFF}},
      {"cut inside a segment", Bytes(whole.begin(), whole.begin() + 40)},
      {"cut inside the scan", Bytes(whole.begin(), whole.end() - 4)},
      {"cut inside the end marker", Bytes(whole.begin(), whole.end() - 1)},
  };
  // A segment length below 2 abandons the candidate.
  Bytes bad_length = whole;
  bad_length[5] = 1;  // the JFIF segment's length, low byte (high byte is 0)
  cases.push_back({"segment length 1", bad_length});
  // Something other than FF where a marker is due.
  Bytes no_marker = whole;
  no_marker[2 + 18] = 0x00;  // the byte after the JFIF segment
  cases.push_back({"missing marker", no_marker});
  for (const Case& c : cases) EXPECT_EQ(find(c.bytes), std::nullopt) << c.name;
  EXPECT_EQ(find(whole), (ByteRange{0, whole.size()}));
}

TEST(EmbeddedJpeg, FramesAreStartOfFrameMarkersOnlyAndTheLastOneCounts) {
  const Bytes later_overwrites = [] {
    Bytes out{0xFF, 0xD8};
    append(out, frame(100, 100));
    append(out, frame(2000, 1000, 0xC2));
    append(out, {0xFF, 0xD9});
    return out;
  }();
  EXPECT_EQ(find(later_overwrites), (ByteRange{0, later_overwrites.size()}));

  const Bytes later_too_small = [] {
    Bytes out{0xFF, 0xD8};
    append(out, frame(2000, 1000));
    append(out, frame(100, 100, 0xC1));
    append(out, {0xFF, 0xD9});
    return out;
  }();
  EXPECT_EQ(find(later_too_small), std::nullopt);

  // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) have the layout of a frame
  // header here but are not frames: the candidate ends without a size.
  for (std::uint8_t type : {0xC4, 0xC8, 0xCC}) {
    Bytes out{0xFF, 0xD8};
    append(out, frame(2000, 1000, type));
    append(out, {0xFF, 0xD9});
    EXPECT_EQ(find(out), std::nullopt) << int{type};
  }
  // Standalone markers (TEM and restarts) carry no length.
  Bytes standalone{0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xD7};
  append(standalone, frame(800, 600));
  append(standalone, {0xFF, 0xD9});
  EXPECT_EQ(find(standalone), (ByteRange{0, standalone.size()}));
}

TEST(EmbeddedJpeg, AJpegInsideACompleteOneIsSkippedButOneInsideAnAbandonedOneIsFound) {
  // A preview whose EXIF block carries a bigger JPEG: the preview completes, so the JPEG inside
  // its segment is never a candidate.
  const Bytes inner = shell(3000, 2000);
  const Bytes outer = shell(1616, 1080, inner);
  const Placed complete = raw_with({outer});
  EXPECT_EQ(find(complete.bytes), complete.ranges[0]);

  // The same nesting where the outer frame reads height 0: the outer candidate is abandoned at its
  // end and the scan, resumed one byte after its start, finds the inner JPEG.
  Bytes zero_height{0xFF, 0xD8};
  append(zero_height, segment(0xE1, inner));
  append(zero_height, frame(1616, 0));
  append(zero_height, {0xFF, 0xD9});
  const Placed abandoned = raw_with({zero_height});
  const std::size_t inner_begin = abandoned.ranges[0].begin + 2 + 4;
  EXPECT_EQ(find(abandoned.bytes), (ByteRange{inner_begin, inner_begin + inner.size()}));
}

// ---- Work on crafted input -------------------------------------------------------------------

namespace scan = embedded_jpeg_scan;

// Candidates packed back to back, each a segment that leads into the next one: every candidate's
// walk runs through all the later ones before it is abandoned.
Bytes chained_candidates(std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) append(out, {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x04});
  append(out, {0, 0});
  return out;
}

// Candidates whose scans jump 64 KiB ahead into a long chain of tiny scans: each walks the whole
// chain, byte by byte through its entropy-coded data, before running out of bytes.
Bytes nested_scans(std::size_t candidates, std::size_t size) {
  Bytes out;
  for (std::size_t i = 0; i < candidates; ++i) append(out, {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02});
  // Candidate k's scan lands at 6k + 65506; the chain starts on the same lattice.
  while (out.size() % 6 != 4) out.push_back(0);
  while (out.size() < size) append(out, {0xFF, 0xDA, 0x00, 0x02, 0x5A, 0x5A});
  return out;
}

TEST(EmbeddedJpeg, WorkStaysLinearOnNestedCandidates) {
  const Bytes preview = shell(1616, 1080);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases = {{"chained candidates", chained_candidates(170'000)},
                             {"nested scans", nested_scans(10'000, 1'200'000)}};
  for (Case& c : cases) {
    const std::size_t preview_at = c.bytes.size();
    append(c.bytes, preview);
    const std::uint64_t n = c.bytes.size();
    scan::Stats stats;
    // The budget find_embedded_jpeg uses.
    const auto found = scan::scan(c.bytes, {.remember_after_steps = scan::default_remember_after(n)}, &stats);
    EXPECT_EQ(found, (ByteRange{preview_at, preview_at + preview.size()})) << c.name;
    EXPECT_TRUE(stats.remembered) << c.name;
    // Walking every candidate afresh would take over a thousand steps per byte here.
    EXPECT_LE(stats.steps, 12 * n + (std::uint64_t{1} << 21)) << c.name;
  }
}

TEST(EmbeddedJpeg, TheCraftedInputsAreQuadraticWithoutMemory) {
  // Small versions, walked without remembering, to show what the bound above guards against.
  for (const Bytes& bytes : {chained_candidates(3000), nested_scans(100, 150'000)}) {
    scan::Stats plain;
    scan::Stats remembering;
    const auto a = scan::scan(bytes, {}, &plain);
    const auto b = scan::scan(bytes, {.remember_after_steps = 0}, &remembering);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(plain.remembered);
    EXPECT_GT(plain.steps, 25 * bytes.size());
    EXPECT_LE(remembering.steps, 6 * bytes.size() + 16);
  }
}

TEST(EmbeddedJpeg, AnOrdinaryRawNeedsNoMemory) {
  std::mt19937 random(7);
  Bytes noise(3'000'000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  Placed raw = raw_with({shell(160, 120), noise, shell(1616, 1080), noise, shell(6000, 4000)});
  scan::Stats stats;
  const auto found = scan::scan(raw.bytes, {.remember_after_steps = scan::default_remember_after(raw.bytes.size())},
                                &stats);
  EXPECT_EQ(found, raw.ranges[4]);
  EXPECT_FALSE(stats.remembered);
  EXPECT_LE(stats.steps, 2 * raw.bytes.size());
}

// Random files assembled from JPEG fragments: remembering never changes the answer, and any answer
// runs from FF D8 to FF D9 inside the file.
TEST(EmbeddedJpeg, RememberingNeverChangesTheAnswer) {
  std::mt19937 random(20240523);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  int found_some = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes;
    const unsigned fragments = 1 + pick(40);
    for (unsigned p = 0; p < fragments; ++p) {
      switch (pick(11)) {
        case 0: append(bytes, {0xFF, 0xD8, 0xFF}); break;
        case 1: append(bytes, {0xFF, 0xD9}); break;
        case 2: append(bytes, frame(static_cast<std::uint16_t>(pick(4) * 700), static_cast<std::uint16_t>(pick(3) * 500))); break;
        case 3: append(bytes, {0xFF, 0xDA, 0x00, 0x02}); break;
        case 4: append(bytes, {0xFF, 0x00}); break;
        case 5: append(bytes, {0xFF, 0xFF}); break;
        case 6: append(bytes, {0xFF, 0xD0}); break;
        case 7: {
          const auto skip = static_cast<std::uint8_t>(pick(40));
          append(bytes, {0xFF, 0xE1, 0x00, static_cast<std::uint8_t>(skip + 2)});
          break;
        }
        case 8: append(bytes, shell(static_cast<std::uint16_t>(600 + pick(3) * 100), 700)); break;
        case 9: append(bytes, Bytes(1 + pick(8), 0x5A)); break;
        default: bytes.push_back(static_cast<std::uint8_t>(random())); break;
      }
    }
    scan::Stats remembering_stats;
    const auto plain = scan::scan(bytes, {});
    const auto remembering = scan::scan(bytes, {.remember_after_steps = 0}, &remembering_stats);
    ASSERT_EQ(plain, remembering) << "round " << round;
    ASSERT_LE(remembering_stats.steps, 6 * bytes.size() + 16) << "round " << round;
    if (plain) {
      ++found_some;
      ASSERT_LE(plain->end, bytes.size());
      ASSERT_GE(plain->end - plain->begin, 4u);
      EXPECT_EQ(bytes[plain->begin], 0xFF);
      EXPECT_EQ(bytes[plain->begin + 1], 0xD8);
      EXPECT_EQ(bytes[plain->end - 2], 0xFF);
      EXPECT_EQ(bytes[plain->end - 1], 0xD9);
    }
  }
  EXPECT_GT(found_some, 100);  // the generator does reach complete candidates
}

}  // namespace
}  // namespace tarnwick
