/*
 * Checks the steps that turn EXIF fields into the facts kept about a photo: its time, the rank of
 * that time, and its make and model. The table tests call the text, date and naming functions
 * directly, then scan_exif_fields, which adds to an ExifFacts owned by the caller. The TiffHeaders
 * tests go one level further out: exiftool writes three small TIFF blocks once per suite, and the
 * tests bury them in other bytes and let scan_tiff_headers find and merge them. Time is seconds
 * since 1970 with the written clock reading taken as UTC, so no test depends on the machine's time
 * zone.
 */
#include "capture/exif_facts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/fixtures.h"
#include "testing/temp_dir.h"

namespace tarnwick::capture {
namespace {

using testing::Bytes;
using testing::concat;
using testing::text_bytes;
using namespace std::string_literals;

// 1717200000 is midnight starting 2024-06-01 UTC; 14:03:22 adds 50400 + 180 + 22 = 50602 seconds.
constexpr std::int64_t kJune1At140322 = 1717250602;  // 2024-06-01 14:03:22 counted as UTC
constexpr std::int64_t kJune2At100000 = 1717322400;  // 2024-06-02 10:00:00

// An Ascii field holding these bytes as stored (a final NUL included where a writer puts one).
ExifField ascii(std::uint16_t tag, std::string value, bool primary = true) {
  // The value keeps embedded NULs only if the caller passes a "..."s literal; a plain literal
  // converted to std::string ends at its first NUL. The numbers stay empty, as for a field that
  // holds text.
  return ExifField{.tag = tag, .primary = primary, .type = ExifType::Ascii, .ascii = std::move(value)};
}

TEST(ExifDate, ReadsTheFirstNineteenCharactersAsWrittenOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // Zero and negative seconds are real results (1969:12:31 23:59:59 is -1), so failure has to be
  // nullopt and not a special number. Days are checked against the month and the leap-year rule,
  // not only against 31. Text after the 19th character is ignored, yet one character fewer is a
  // failure.
  const Case cases[] = {
      {"2024:06:01 14:03:22", kJune1At140322},
      {"2024:06:01 14:03:22.57", kJune1At140322},  // a fraction after the 19th character
      {"2024:06:01 14:03:22 ", kJune1At140322},
      {"2024:06:01 14:03:22+02:00", kJune1At140322},  // no offset is applied
      {"1970:01:01 00:00:00", 0},
      {"1969:12:31 23:59:59", -1},
      {"2024:02:29 00:00:00", 1709164800},  // leap year
      {"2000:02:29 00:00:00", 951782400},   // divisible by 400
      {"0000:01:01 00:00:00", -62167219200},
      {"9999:12:31 23:59:59", 253402300799},
      {"                   ", std::nullopt},  // blank: spaces throughout
      {"    :  :     :  :  ", std::nullopt},  // blank: spaces where the digits go
      {"2024:06:01 14:03:2", std::nullopt},   // 18 characters
      {"", std::nullopt},
      {"2024-06-01 14:03:22", std::nullopt},
      {"2024:06:01T14:03:22", std::nullopt},
      {"2024:13:01 00:00:00", std::nullopt},
      {"2024:00:01 00:00:00", std::nullopt},
      {"2024:02:30 10:00:00", std::nullopt},
      {"2023:02:29 10:00:00", std::nullopt},  // not a leap year
      {"1900:02:29 10:00:00", std::nullopt},  // divisible by 100
      {"2024:04:31 10:00:00", std::nullopt},
      {"2024:06:00 10:00:00", std::nullopt},
      {"2024:06:01 24:00:00", std::nullopt},
      {"2024:06:01 23:60:00", std::nullopt},
      {"2024:06:01 23:59:60", std::nullopt},  // leap second
      {"2024:06:01 1a:00:00", std::nullopt},
      {"+024:06:01 10:00:00", std::nullopt},
      {"2024:06:01 \xD9\xA1\xD9\xA2:00:00", std::nullopt},  // Arabic-Indic digits
  };
  // The quotes around the text make trailing spaces and the empty string visible when a case
  // fails.
  for (const Case& c : cases) EXPECT_EQ(read_exif_date(c.text), c.seconds) << '"' << c.text << '"';
}

TEST(ExifText, FirstStringTrimmedOfNulsAndWhiteSpace) {
  struct Case {
    ExifField field;
    std::optional<std::string> text;
  };
  // The ideographic space is a literal of its own because a hex escape takes in as many hex digits
  // as follow: written together, the C and a of Canon would become part of \x80. The order of
  // steps shows in two cases: the value is cut at the first NUL before trimming, so "\0 Leica\0"
  // gives nothing although text follows.
  const Case cases[] = {
      {ascii(271, "Canon\0"s), "Canon"},
      {ascii(271, "Canon"), "Canon"},
      {ascii(271, " \tCanon  \0"s), "Canon"},
      {ascii(271,
             "\xE3\x80\x80"
             "Canon\xC2\xA0"),
       "Canon"},  // ideographic and no-break space
      {ascii(271, "Canon\0Nikon\0"s), "Canon"},
      {ascii(271, "   \0\0"s), std::nullopt},  // a model of spaces and NULs
      {ascii(271, "\0"s), std::nullopt},
      {ascii(271, ""), std::nullopt},
      {ascii(271, "Fuji\xFF"), "Fuji\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
      {ascii(271, "\0 Leica\0"s), std::nullopt},     // the first string is the empty one before the NUL
      {ExifField{.tag = 271, .primary = true, .type = ExifType::U8, .numbers = {'C'}}, std::nullopt},
      {ExifField{.tag = 271, .primary = true, .type = ExifType::Other}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(exif_text(c.field), c.text);
}

TEST(CameraName, ModelLedByTheMakersFirstWordUnlessItAlreadyIs) {
  struct Case {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> camera;
  };
  // The maker's first word is compared with the start of the model. "OLYMPUS" does not begin
  // "E-M1", so it is put in front, without the rest of the make; "Canon" begins "Canonet", so that
  // model stays as it is. Only without a model is the whole make used.
  const Case cases[] = {
      {"NIKON CORPORATION", "NIKON Z 6_2", "NIKON Z 6_2"},
      {"Canon", "Canon EOS R5", "Canon EOS R5"},
      {"SONY", "ILCE-7M4", "SONY ILCE-7M4"},
      {"OLYMPUS IMAGING CORP.", "E-M1", "OLYMPUS E-M1"},
      {"FUJIFILM", "X-T5", "FUJIFILM X-T5"},
      {"Nikon", "NIKON D850", "NIKON D850"},        // compared without case
      {"Leica Camera AG", "LEICA Q2", "LEICA Q2"},  // and only by the first word
      {"Canon", "Canonet", "Canonet"},              // a plain prefix is enough
      {"Canon", std::nullopt, "Canon"},
      {"NIKON CORPORATION", std::nullopt, "NIKON CORPORATION"},  // the whole make
      {std::nullopt, "ILCE-7M4", "ILCE-7M4"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(camera_name(ExifFacts{.make = c.make, .model = c.model}), c.camera) << c.make.value_or("-");
  }
}

// The lowest rank wins: 0 for tag 36867 (original), 1 for 36868 (digitized), 2 for 306 (modified).
// A date replaces the one held only if its rank is strictly lower, which is why the first of two
// originals stays. A date that cannot be read must leave both time and rank untouched, or a broken
// original would block or erase a good modified date.
TEST(ScanExifFields, BetterRankReplacesAndBlankOrBrokenDatesAreSkipped) {
  struct Case {
    const char* name;
    std::vector<ExifField> fields;
    std::optional<std::int64_t> time;
    int rank;
  };
  const Case cases[] = {
      {"original over modified",
       {ascii(306, "2024:06:02 10:00:00"), ascii(36867, "2024:06:01 14:03:22")},
       kJune1At140322,
       0},
      {"modified does not replace original",
       {ascii(36867, "2024:06:01 14:03:22"), ascii(306, "2024:06:02 10:00:00")},
       kJune1At140322,
       0},
      {"digitized over modified",
       {ascii(306, "2024:06:01 14:03:22"), ascii(36868, "2024:06:02 10:00:00")},
       kJune2At100000,
       1},
      {"the first of one rank stays",
       {ascii(36867, "2024:06:01 14:03:22"), ascii(36867, "2024:06:02 10:00:00")},
       kJune1At140322,
       0},
      {"blank original, no digitized, valid modified",
       {ascii(36867, "    :  :     :  :  "), ascii(306, "2024:06:02 10:00:00")},
       kJune2At100000,
       2},
      {"broken original after a valid modified",
       {ascii(306, "2024:06:02 10:00:00"), ascii(36867, "2024:02:30 10:00:00")},
       kJune2At100000,
       2},
      {"thumbnail dates do not count", {ascii(36867, "2024:06:01 14:03:22", false)}, std::nullopt, 0},
      {"a date of another type",
       {ExifField{.tag = 36867, .primary = true, .type = ExifType::U8, .numbers = {1}}},
       std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    // Fresh for each case, since the scan builds on what the facts already hold.
    ExifFacts facts;
    scan_exif_fields(c.fields, facts);
    EXPECT_EQ(facts.time, c.time) << c.name;
    // The rank has a meaning only together with a time, so cases without one leave it unchecked.
    if (c.time) {
      EXPECT_EQ(facts.time_rank, c.rank) << c.name;
    }
  }
}

TEST(ScanExifFields, FirstUsableMakeAndModelOfThePrimaryImage) {
  ExifFacts facts;
  // The thumbnail's make comes first and must not take the place, nor may the blank model; once
  // "Canon" is in, the later "Nikon" must not replace it.
  scan_exif_fields(std::vector<ExifField>{ascii(271, "Thumb maker", false), ascii(272, "  "), ascii(271, "Canon"),
                                          ascii(272, "Canon EOS R5"), ascii(271, "Nikon")},
                   facts);
  EXPECT_EQ(facts.make, "Canon");
  EXPECT_EQ(facts.model, "Canon EOS R5");
}

// Blocks exiftool writes, found by their TIFF headers inside bytes of another structure.
class TiffHeaders : public ::testing::Test {
 protected:
  // Runs once for the suite, because starting exiftool is slow. The blocks are read into memory
  // here, so the tests themselves need no files.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    // The facts are split on purpose: camera.exif has the make, the model and only a rank 2 date,
    // original.exif has only the rank 0 date, and other.exif has rival values for make, model and
    // date.
    ASSERT_TRUE(testing::run_exiftool(
        dir_->path(), {testing::exiftool_block(*dir_ / "camera.exif", {"-Make=Canon", "-Model=Canon EOS R5",
                                                                       "-ModifyDate=2024:06:02 10:00:00"}),
                       testing::exiftool_block(*dir_ / "original.exif", {"-DateTimeOriginal=2024:06:01 14:03:22"}),
                       testing::exiftool_block(*dir_ / "other.exif", {"-Make=Nikon", "-Model=Z 9",
                                                                      "-DateTimeOriginal=2020:01:01 00:00:00"})}));
    camera_ = testing::read_bytes(*dir_ / "camera.exif");
    original_ = testing::read_bytes(*dir_ / "original.exif");
    other_ = testing::read_bytes(*dir_ / "other.exif");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline Bytes camera_, original_, other_;
};

TEST_F(TiffHeaders, FactsGatherAcrossHeaders) {
  // Like a CR3: boxes, then the camera in one embedded TIFF header and the date in a later one.
  const Bytes cr3_like = concat(
      {testing::box("ftyp", text_bytes("crx ")), Bytes(100, 0), camera_, Bytes(37, 0xAB), original_, Bytes(64, 0)});
  // The first block yields a modified date of June 2, which the original date in the second block
  // has to replace, while make and model carry over from the first.
  const ExifFacts facts = scan_tiff_headers(cr3_like);
  EXPECT_EQ(facts.time, kJune1At140322);
  EXPECT_EQ(facts.time_rank, 0);
  EXPECT_EQ(camera_name(facts), "Canon EOS R5");
}

TEST_F(TiffHeaders, StopsOnceOriginalAndModelAreKnown) {
  const ExifFacts facts = scan_tiff_headers(concat({camera_, original_, other_}));
  EXPECT_EQ(facts.time, kJune1At140322);
  EXPECT_EQ(facts.model, "Canon EOS R5");
  EXPECT_EQ(facts.make, "Canon");
}

TEST_F(TiffHeaders, SixteenHeadersAtMostParsedOrNot) {
  // Fifteen decoys that do not parse, then the block: it is the sixteenth header and counts.
  Bytes decoys;
  // Each decoy is eight bytes: a valid big-endian header whose directory offset, 0xFFFFFFFF, lies
  // far past the end. Fifteen of them fill 120 bytes, so the real block's header stands at offset
  // 120.
  for (int i = 0; i < 15; ++i) decoys = concat({decoys, text_bytes("MM"), Bytes{0, 42}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}});
  EXPECT_EQ(scan_tiff_headers(concat({decoys, original_})).time, kJune1At140322);
  // One more decoy pushes it to the seventeenth.
  const Bytes more = concat({text_bytes("MM"), Bytes{0, 42}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}, decoys, original_});
  // Headers that fail to parse use up the limit too; comparing with an empty ExifFacts shows that
  // nothing at all was taken from the seventeenth.
  EXPECT_EQ(scan_tiff_headers(more), ExifFacts{});
}

TEST(TiffHeadersBounds, ShortAndEmptyBuffersGiveNoFacts) {
  using namespace std::string_view_literals;
  // These buffers are shorter than the eight-byte TIFF header, two of them by a single byte. For
  // such lengths an unsigned size less eight would wrap to a huge bound. The sv suffix keeps the
  // NULs inside the literal.
  for (const Bytes& bytes : {Bytes{}, text_bytes("II*"), text_bytes("II*\0\x08\0\0"sv), Bytes(7, 'M')}) {
    EXPECT_EQ(scan_tiff_headers(bytes), ExifFacts{});
  }
}

}  // namespace
}  // namespace tarnwick::capture
