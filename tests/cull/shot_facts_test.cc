#include "cull/shot_facts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/fixtures.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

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

// A CR3 as Canon lays it out: IFD0 (the camera) and the Exif directory (the exposure) in metadata
// boxes of their own inside moov, each box a TIFF block whose offsets count from its own header.
// IFD0's pointer to the Exif directory counts from somewhere else and, read from IFD0's header,
// lands on the Exif directory's entries in the next box, whose value offsets then name bytes of
// IFD0's box. The blocks that open their boxes are the camera's EXIF and win over any other.
Bytes cr3_like() {
  using tarnwick::testing::box;
  using tarnwick::testing::concat;
  using tarnwick::testing::le;
  using tarnwick::testing::text_bytes;
  using tarnwick::testing::tiff_block;
  using tarnwick::testing::tiff_tail_offset;
  const std::uint32_t exif_tail = tiff_tail_offset(4);
  const Bytes exif = tiff_block({{0x829A, 5, 1, exif_tail}, {0x829D, 5, 1, exif_tail + 8}, {0x8827, 3, 1, 100},
                                 {0x920A, 5, 1, exif_tail + 16}},
                                0, concat({le(1, 4), le(4, 4), le(25, 4), le(1, 4), le(50, 4), le(1, 4)}));
  const std::uint32_t ifd0_tail = tiff_tail_offset(3);
  const std::string make("Canon\0", 6);
  const std::string model("Canon EOS R5\0", 13);
  // From IFD0's header: the rest of its own box (8 bytes of box header for the next), then the
  // Exif block's header.
  const auto ifd0_size = static_cast<std::uint32_t>(ifd0_tail + make.size() + model.size());
  const Bytes ifd0 = tiff_block({{0x010F, 2, 6, ifd0_tail}, {0x0110, 2, 13, ifd0_tail + 6}, {0x8769, 4, 1, ifd0_size + 8 + 8}},
                                0, text_bytes(make + model));
  const Bytes canon_uuid{0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0, 0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  // Ahead of them, bytes of another box that only look like a TIFF block with an f-number.
  const Bytes stray = concat({Bytes(4, 0), tiff_block({{0x829D, 5, 1, tiff_tail_offset(1)}}, 0, concat({le(8, 4), le(1, 4)}))});
  const Bytes moov = box("moov", box("uuid", concat({canon_uuid, box("CTBO", stray), box("CMT1", ifd0), box("CMT2", exif),
                                                      box("CMT3", Bytes(64, 0x33))})));
  return concat({box("ftyp", text_bytes(std::string("crx \0\0\0\1crx isom", 16))), moov,
                 box("mdat", Bytes(4096, 0x5A))});
}

// Two files as cameras write them, where the facts exiftool and exiv2 read must not give way to
// bytes read past the end of the block that holds them.
TEST(GatherShotFacts, EachBlockIsReadOnlyInsideTheBoxOrSegmentThatHoldsIt) {
  tarnwick::testing::TempDir dir;
  const auto raw = dir / "IMG_0001.CR3";
  tarnwick::testing::write_bytes(raw, cr3_like());
  const ShotFacts cr3 = gather_shot_facts(raw, FileKind::Raw);
  EXPECT_EQ(cr3.f_number, 25.0);
  EXPECT_EQ(cr3.exposure, "1/4");
  EXPECT_EQ(cr3.iso, 100u);
  EXPECT_EQ(cr3.focal_mm, 50.0);

  // A JPEG whose FocalLength names bytes past its EXIF segment: they are the image's, not a
  // focal length, and it stays unread.
  const auto photo = dir / "IMG_0002.JPG";
  tarnwick::testing::write_bytes(photo, tarnwick::testing::tiny_jpeg());
  ASSERT_TRUE(tarnwick::testing::run_exiftool(
      dir.path(), {tarnwick::testing::exiftool_edit(photo, {"-ExposureTime=0.004", "-FNumber=1.8", "-ISO=400",
                                                            "-FocalLength=50"})}));
  Bytes jpeg = tarnwick::testing::read_bytes(photo);
  tarnwick::testing::JpegExifBlock block(jpeg);
  ASSERT_TRUE(block.set_entry(0x920A, 5, 5, block.size() + 16));
  tarnwick::testing::write_bytes(photo, jpeg);
  const ShotFacts facts = gather_shot_facts(photo, FileKind::Jpeg);
  EXPECT_EQ(facts.exposure, "1/250");
  EXPECT_EQ(facts.f_number, 1.8);
  EXPECT_EQ(facts.iso, 400u);
  EXPECT_EQ(facts.focal_mm, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::cull
