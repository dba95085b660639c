#include "cull/shot_facts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/fixtures.h"
#include "support/temp_dir.h"

namespace tarnwick::cull {
namespace {

using capture::ExifField;
using capture::ExifType;
using tarnwick::testing::Bytes;

ExifField rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d, ExifType type = ExifType::Rational) {
  return ExifField{.tag = tag, .primary = true, .type = type, .ascii = {}, .numbers = {n, d}};
}
ExifField numbers(std::uint16_t tag, ExifType type, std::vector<std::uint32_t> values) {
  return ExifField{.tag = tag, .primary = true, .type = type, .ascii = {}, .numbers = std::move(values)};
}
ExifField ascii(std::uint16_t tag, std::string text) {
  return ExifField{.tag = tag, .primary = true, .type = ExifType::Ascii, .ascii = std::move(text), .numbers = {}};
}

TEST(ExposureText, ReadsAsPhotographersWriteIt) {
  struct Case {
    double n, d;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {1, 250, "1/250"}, {1, 8000, "1/8000"}, {10, 3000, "1/300"}, {1, 3, "1/3"},   {3, 10, "0.3"},
      {2, 5, "0.4"},     {13, 10, "1.3"},     {30, 1, "30"},       {1, 1, "1"},     {2, 1, "2"},
      {5, 2, "2.5"},     {49, 50, "1/1"},     {3, 1000, "0.0"},    {0, 1, std::nullopt},
      {1, 0, std::nullopt}, {-1, 250, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(exposure_text(c.n, c.d), c.text) << c.n << "/" << c.d;
}

TEST(ReadShotFacts, FillsEachFactOnceFromTheFirstUsableField) {
  ShotFacts facts;
  read_shot_facts(facts, std::vector<ExifField>{
                             rational(0x829A, 0, 1),                                         // unusable
                             rational(0x829A, static_cast<std::uint32_t>(-1), 250, ExifType::SRational),  // negative
                             rational(0x829A, 1, 250),
                             rational(0x829A, 1, 60),  // a second one: the first wins
                             rational(0x829D, 0, 0),
                             rational(0x829D, 28, 10),
                             numbers(0x8827, ExifType::Rational, {100, 1}),  // ISO must be a whole number
                             numbers(0x8827, ExifType::U16, {6400}),
                             ascii(0xA434, std::string(" \0 ", 3)),  // only blanks and NULs
                             ascii(0xA434, std::string("  RF85mm F1.2 L USM\0\0", 22)),
                         });
  EXPECT_EQ(facts.exposure, "1/250");
  EXPECT_EQ(facts.f_number, 2.8);
  EXPECT_EQ(facts.iso, 6400u);
  EXPECT_EQ(facts.lens, "RF85mm F1.2 L USM");
  EXPECT_EQ(facts.focal_mm, std::nullopt);
  EXPECT_FALSE(facts.complete());

  // A later block fills what is missing and replaces nothing.
  read_shot_facts(facts, std::vector<ExifField>{rational(0x829A, 1, 8000), rational(0x920A, 85, 1),
                                                numbers(0x8827, ExifType::U32, {102400})});
  EXPECT_EQ(facts.exposure, "1/250");
  EXPECT_EQ(facts.focal_mm, 85.0);
  EXPECT_EQ(facts.iso, 6400u);
  EXPECT_TRUE(facts.complete());
}

// A RAW-like file: `before` bytes of padding, then a TIFF block with an exposure time of 1/125
// and ISO 800.
Bytes raw_with_block_at(std::size_t before) {
  using tarnwick::testing::concat;
  using tarnwick::testing::le;
  using tarnwick::testing::TiffEntry;
  const std::uint32_t tail = tarnwick::testing::tiff_tail_offset(2);
  const Bytes block = tarnwick::testing::tiff_block({TiffEntry{0x829A, 5, 1, tail}, TiffEntry{0x8827, 3, 1, 800}}, 0,
                                                    concat({le(1, 4), le(125, 4)}));
  return concat({Bytes(before, 0x11), block, Bytes(64, 0)});
}

TEST(GatherShotFacts, ARawFileIsScannedForTiffHeadersInItsFirstMebibyteOnly) {
  tarnwick::testing::TempDir dir;
  const auto inside = dir / "inside.CR3";
  const auto beyond = dir / "beyond.CR3";
  tarnwick::testing::write_bytes(inside, raw_with_block_at(4000));
  tarnwick::testing::write_bytes(beyond, raw_with_block_at(1 << 20));

  const ShotFacts found = gather_shot_facts(inside, FileKind::Raw);
  EXPECT_EQ(found.exposure, "1/125");
  EXPECT_EQ(found.iso, 800u);
  EXPECT_EQ(gather_shot_facts(beyond, FileKind::Raw), ShotFacts{});
  EXPECT_EQ(gather_shot_facts(dir / "missing.JPG", FileKind::Jpeg), ShotFacts{});
  EXPECT_EQ(gather_shot_facts(inside, FileKind::Video), ShotFacts{});
}

TEST(GatherShotFacts, AJpegGivesTheFactsExiftoolWroteIntoIt) {
  tarnwick::testing::TempDir dir;
  const auto photo = dir / "IMG_0001.JPG";
  tarnwick::testing::write_bytes(photo, tarnwick::testing::tiny_jpeg());
  ASSERT_TRUE(tarnwick::testing::run_exiftool(
      dir.path(), {tarnwick::testing::exiftool_edit(photo, {"-ExposureTime=0.004", "-FNumber=1.8", "-ISO=400",
                                                     "-FocalLength=50", "-LensModel=RF50mm F1.8 STM"})}));
  const ShotFacts facts = gather_shot_facts(photo, FileKind::Jpeg);
  EXPECT_EQ(facts.exposure, "1/250");
  EXPECT_EQ(facts.f_number, 1.8);
  EXPECT_EQ(facts.iso, 400u);
  EXPECT_EQ(facts.focal_mm, 50.0);
  EXPECT_EQ(facts.lens, "RF50mm F1.8 STM");
}

}  // namespace
}  // namespace tarnwick::cull
