/*
 * Checks how EXIF is read from a bare TIFF block and from the containers that carry one: JPEG,
 * PNG, WebP and HEIF. The ExifFiles fixture has exiftool write one set of tags into several files,
 * and tests compare parses of those with parses of containers assembled here byte by byte. Bytes
 * go through a SpanSource to read_container_exif, or straight to parse_tiff, which either fails on
 * damage or keeps what it could read. The remaining tests build small blocks with one defect each,
 * cut real files at each length, and check the limits on chains, stored values and header
 * searches.
 */
#include "capture/exif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture/fixtures.h"
#include "testing/temp_dir.h"

namespace tarnwick::capture {
namespace {

using testing::be;
using testing::box;
using testing::Bytes;
using testing::concat;
using testing::full_box;
using testing::le;
using testing::text_bytes;
using testing::TiffEntry;

// Type codes as they stand in a TIFF entry.
constexpr std::uint16_t kAscii = 2, kShort = 3, kLong = 4;

// The same EXIF written by exiftool into every container it writes, made once for all tests.
class ExifFiles : public ::testing::Test {
 protected:
  // The plain images have to be on disk before exiftool runs, since it edits them in place. Make
  // and Orientation are given different values for IFD1 ("Thumb" and 3) than for the photo
  // ("Canon" and 6), so a mix-up of the two directories shows.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    const std::vector<std::string> tags = {
        "-Make=Canon",       "-Model=Canon EOS R5", "-DateTimeOriginal=2024:06:01 14:03:22",
        "-Orientation=6",    "-GPSLatitude=10",     "-GPSLatitudeRef=N",
        "-InteropIndex=R98", "-IFD1:Make=Thumb",    "-IFD1:Orientation=3"};
    testing::write_bytes(*dir_ / "photo.jpg", testing::tiny_jpeg());
    testing::write_bytes(*dir_ / "photo.png", testing::tiny_png());
    testing::write_bytes(*dir_ / "photo.webp", testing::tiny_webp());
    // Only this list asks for a byte order; the big-endian order of mm.exif is exiftool's own
    // choice, which ByteOrderDoesNotChangeTheFields confirms.
    std::vector<std::string> little_endian = tags;
    little_endian.push_back("-ExifByteOrder=II");
    ASSERT_TRUE(testing::run_exiftool(
        dir_->path(),
        {testing::exiftool_block(*dir_ / "mm.exif", tags), testing::exiftool_block(*dir_ / "ii.exif", little_endian),
         testing::exiftool_edit(*dir_ / "photo.jpg", tags), testing::exiftool_edit(*dir_ / "photo.png", tags),
         testing::exiftool_edit(*dir_ / "photo.webp", tags)}));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Reads the file anew at each call, so a test may alter its copy without touching the others. It
  // works only while dir_ is set, between suite setup and teardown.
  static Bytes file(const char* name) { return testing::read_bytes(*dir_ / name); }

  static inline std::unique_ptr<testing::TempDir> dir_;
};

// Gives the first match in reading order, or nullptr. The pointer leads into the vector passed in,
// so it must not outlive that vector; calling this on a temporary would leave it dangling.
const ExifField* find(const std::vector<ExifField>& fields, std::uint16_t tag, bool primary) {
  const auto it =
      std::ranges::find_if(fields, [&](const ExifField& f) { return f.tag == tag && f.primary == primary; });
  return it == fields.end() ? nullptr : &*it;
}

// Makes owned copies, so that the result compares directly with a vector of std::string.
std::vector<std::string> strings(const ExifField& field) {
  const auto views = ascii_strings(field);
  return std::vector<std::string>(views.begin(), views.end());
}

// The first string of every Ascii field with this tag.
std::vector<std::string> texts(const std::vector<ExifField>& fields, std::uint16_t tag) {
  std::vector<std::string> out;
  for (const ExifField& f : fields) {
    // A field without any string is skipped, because front() on an empty vector is undefined.
    if (f.tag == tag && !strings(f).empty()) out.push_back(strings(f).front());
  }
  return out;
}

// What two parses are compared by.
std::vector<std::tuple<std::uint16_t, bool, ExifType, std::string, std::vector<std::uint32_t>>> summary(
    const std::vector<ExifField>& fields) {
  // Order counts in the comparison, and file offsets are left out, so blocks laid out differently
  // can still be equal.
  std::vector<std::tuple<std::uint16_t, bool, ExifType, std::string, std::vector<std::uint32_t>>> out;
  for (const ExifField& f : fields) out.emplace_back(f.tag, f.primary, f.type, f.ascii, f.numbers);
  return out;
}

TEST_F(ExifFiles, FieldsCarryTagDirectoryAndTypedValue) {
  const auto fields = parse_tiff(file("mm.exif"), ExifDamage::Fail);
  ASSERT_TRUE(fields);

  const ExifField* make = find(*fields, 271, true);
  ASSERT_NE(make, nullptr);
  EXPECT_EQ(make->type, ExifType::Ascii);
  EXPECT_EQ(strings(*make), std::vector<std::string>{"Canon"});

  const ExifField* orientation = find(*fields, 274, true);
  ASSERT_NE(orientation, nullptr);
  EXPECT_EQ(orientation->type, ExifType::U16);
  EXPECT_EQ(orientation->numbers, std::vector<std::uint32_t>{6});

  // The Exif, GPS and Interoperability directories hang from IFD0 and belong to the photo.
  const ExifField* original = find(*fields, 36867, true);
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(strings(*original), std::vector<std::string>{"2024:06:01 14:03:22"});
  // Tag 0 is not in the fixture's list; exiftool adds the GPS version itself when it creates the
  // directory.
  const ExifField* gps_version = find(*fields, 0, true);
  ASSERT_NE(gps_version, nullptr);
  EXPECT_EQ(gps_version->type, ExifType::U8);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(gps_version->numbers, (std::vector<std::uint32_t>{2, 3, 0, 0}));
  const auto tag1 = texts(*fields, 1);  // GPSLatitudeRef and InteropIndex share the number
  EXPECT_NE(std::ranges::find(tag1, "N"), tag1.end());
  EXPECT_NE(std::ranges::find(tag1, "R98"), tag1.end());

  // IFD1 describes the thumbnail.
  const ExifField* thumb_make = find(*fields, 271, false);
  ASSERT_NE(thumb_make, nullptr);
  EXPECT_EQ(strings(*thumb_make), std::vector<std::string>{"Thumb"});
  const ExifField* thumb_orientation = find(*fields, 274, false);
  ASSERT_NE(thumb_orientation, nullptr);
  EXPECT_EQ(thumb_orientation->numbers, std::vector<std::uint32_t>{3});

  // Reading order: IFD0, the Exif directory where its pointer stands, then IFD1.
  EXPECT_LT(make, original);
  // The three pointers lead into the same vector, so comparing addresses compares positions in
  // reading order.
  EXPECT_LT(original, thumb_make);
}

TEST_F(ExifFiles, ByteOrderDoesNotChangeTheFields) {
  const auto big = parse_tiff(file("mm.exif"), ExifDamage::Fail);
  const auto little = parse_tiff(file("ii.exif"), ExifDamage::Fail);
  ASSERT_TRUE(big && little);
  // Without these two checks the comparison below could pass on two blocks of the same byte order
  // and prove nothing.
  EXPECT_EQ(file("mm.exif")[0], 'M');
  EXPECT_EQ(file("ii.exif")[0], 'I');
  EXPECT_EQ(summary(*big), summary(*little));
}

// A HEIF/AVIF file with one image item and an item holding `tiff`, in the shape asked for.
struct HeifShape {
  // Version 0 has no construction method, version 1 adds it, and version 2 also widens the item
  // count and item ids to 32 bits.
  std::uint8_t iloc_version = 0;
  std::uint8_t infe_version = 2;  // 3 gives 32-bit item ids
  // Needs iloc_version 1 or 2, since heif_file writes the construction method only for those.
  bool in_idat = false;           // construction method 1: the data inside the meta box
  // Must be at least 1, because heif_file divides the payload length by it.
  int extents = 1;                // the data split into this many extents
  std::uint32_t gap = 0;          // how far each extent after the first is moved on (into padding)
  bool exif_item = true;
  // Zero means this same file; a different value says the data lies elsewhere.
  std::uint16_t data_reference = 0;
  std::string brand = "heic";
};

// The iloc box holds the payload's position, but that position depends on the size of the boxes
// before it. So the file is built twice: once with position 0 to learn its size, then with the
// real position. This works because offsets take four bytes whatever their value, so both builds
// have the same size.
Bytes heif_file(const Bytes& tiff, const HeifShape& s) {
  // The leading 6 is the distance from the end of this four-byte number to the TIFF header, here
  // the length of "Exif" and two NULs.
  const Bytes payload = concat({be(6, 4), text_bytes("Exif"), Bytes{0, 0}, tiff});
  const int iloc_id = s.iloc_version == 2 ? 4 : 2;
  const int infe_id = s.infe_version == 3 ? 4 : 2;
  // The fields are the id, a two-byte protection index, the four-character type and an empty,
  // NUL-terminated name.
  auto infe = [&](std::uint32_t id, std::string_view type) {
    return full_box("infe", s.infe_version, concat({be(id, infe_id), be(0, 2), text_bytes(type), Bytes{0}}));
  };
  auto item = [&](std::uint32_t id, std::uint16_t method, std::uint16_t reference, std::uint64_t at,
                  std::uint64_t length, int extents) {
    Bytes out = be(id, iloc_id);
    if (s.iloc_version >= 1) out = concat({out, be(method, 2)});
    out = concat({out, be(reference, 2), be(extents, 2)});
    // The last extent takes what the division leaves over: 100 bytes in 3 extents become 33, 33
    // and 34.
    const std::uint64_t share = length / extents;
    for (int i = 0; i < extents; ++i) {
      const std::uint64_t this_length = i + 1 == extents ? length - share * i : share;
      // The same gap is added to each extent after the first, not a growing one. The first two
      // therefore lie gap bytes apart, while later ones still adjoin each other.
      out = concat({out, be(at + share * i + (i > 0 ? s.gap : 0), 4), be(this_length, 4)});
    }
    return out;
  };
  auto build = [&](std::uint64_t payload_at) {
    // Item 2 is always present. With exif_item off it only changes its type to "mime", so the
    // reader has to go by type and not by position or count.
    const Bytes iinf = full_box("iinf", 0, concat({be(2, 2), infe(1, "hvc1"), infe(2, s.exif_item ? "Exif" : "mime")}));
    // 0x44 declares four-byte offsets and lengths, and 0x00 declares no base offset, which is what
    // the item lambda writes. For data in idat the offset is 0, as it counts from the start of
    // that box's content and not of the file.
    const Bytes iloc = full_box(
        "iloc", s.iloc_version,
        concat({Bytes{0x44, 0x00}, be(2, s.iloc_version == 2 ? 4 : 2), item(1, 0, 0, 0, 4, 1),
                item(2, s.in_idat ? 1 : 0, s.data_reference, s.in_idat ? 0 : payload_at, payload.size(), s.extents)}));
    const Bytes hdlr = full_box("hdlr", 0, concat({be(0, 4), text_bytes("pict"), Bytes(12, 0), Bytes{0}}));
    Bytes children = concat({hdlr, iinf, iloc});
    if (s.in_idat) children = concat({children, box("idat", payload)});
    const Bytes ftyp = box("ftyp", concat({text_bytes(s.brand), be(0, 4), text_bytes("mif1"), text_bytes(s.brand)}));
    // The gap bytes after the payload keep the moved extents inside the file, so such a file is
    // refused for the gap and not for running past the end.
    return concat({ftyp, full_box("meta", 0, children),
                   box("mdat", s.in_idat ? Bytes(4, 0) : concat({payload, Bytes(s.gap, 0)}))});
  };
  const Bytes first = build(0);
  // mdat is the last box and ends with the payload and then the gap, so its position follows from
  // the end: in a file of 1000 bytes with a payload of 300 and a gap of 1 it is 699.
  return s.in_idat ? first : build(first.size() - payload.size() - s.gap);
}

// WebP as some writers make it: the JPEG segment's "Exif\0\0" before the TIFF header.
Bytes webp_with_exif_marker(const Bytes& tiff) {
  const Bytes exif = concat({text_bytes("Exif"), Bytes{0, 0}, tiff});
  // RIFF chunks start at even offsets, so a payload of odd length gets a padding byte that its own
  // size field does not count.
  const Bytes chunks = concat({text_bytes("VP8X"), le(10, 4), Bytes(10, 0), text_bytes("EXIF"), le(exif.size(), 4),
                               exif, Bytes(exif.size() % 2, 0)});
  // The RIFF size covers the four bytes of "WEBP" as well as the chunks, but not the first eight
  // bytes of the file.
  return concat({text_bytes("RIFF"), le(4 + chunks.size(), 4), text_bytes("WEBP"), chunks});
}

std::optional<std::vector<ExifField>> container_exif(const Bytes& bytes) {
  SpanSource source(bytes);
  return read_container_exif(source);
}

TEST_F(ExifFiles, EveryContainerGivesTheSameFields) {
  const Bytes tiff = file("mm.exif");
  const auto expected = parse_tiff(tiff, ExifDamage::Fail);
  ASSERT_TRUE(expected);
  struct Case {
    const char* name;
    Bytes bytes;
    Container container;
  };
  // The hand-built files embed the exact block parsed above, so the full summaries must agree,
  // order included.
  const Case cases[] = {
      {"tiff", tiff, Container::Tiff},
      {"heic, iloc v0", heif_file(tiff, {}), Container::Heif},
      {"avif, iloc v1, data in idat", heif_file(tiff, {.iloc_version = 1, .in_idat = true, .brand = "avif"}),
       Container::Heif},
      {"heic, iloc v2, 32-bit ids", heif_file(tiff, {.iloc_version = 2, .infe_version = 3}), Container::Heif},
      {"heic, three adjoining extents", heif_file(tiff, {.iloc_version = 1, .extents = 3}), Container::Heif},
      {"webp with Exif marker", webp_with_exif_marker(tiff), Container::Webp},
  };
  for (const Case& c : cases) {
    // Sniffing and reading share one source, so sniffing must leave it fit to be read from the
    // beginning.
    SpanSource source(c.bytes);
    EXPECT_EQ(sniff_container(source), c.container) << c.name;
    const auto fields = read_container_exif(source);
    ASSERT_TRUE(fields) << c.name;
    EXPECT_EQ(summary(*fields), summary(*expected)) << c.name;
  }

  // exiftool lays the block out afresh for each file; the fields that matter are the same.
  for (const char* name : {"photo.jpg", "photo.png", "photo.webp"}) {
    const auto fields = container_exif(file(name));
    ASSERT_TRUE(fields) << name;
    // texts collects from both directories, so a one-element result also shows that the date was
    // not read twice.
    EXPECT_EQ(texts(*fields, 36867), std::vector<std::string>{"2024:06:01 14:03:22"}) << name;
    EXPECT_EQ(texts(*fields, 272), std::vector<std::string>{"Canon EOS R5"}) << name;
    // The primary flag matters here, because IFD1 has an Orientation of its own with the value 3.
    const ExifField* orientation = find(*fields, 274, true);
    ASSERT_NE(orientation, nullptr) << name;
    EXPECT_EQ(orientation->numbers, std::vector<std::uint32_t>{6}) << name;
  }
}

TEST_F(ExifFiles, HeifWithoutUsableExifItemGivesNothing) {
  const Bytes tiff = file("mm.exif");
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // In this shape the payload is the very end of the file, so dropping one byte is enough to leave
  // the extent one byte too long.
  Bytes beyond = heif_file(tiff, {});
  beyond.resize(beyond.size() - 1);  // the extent now runs past the end of the file
  // Each file differs from a readable one in a single respect. In "extents apart" the second
  // extent starts one byte after the first ends, and joining the two would be needed to get the
  // block.
  const Case cases[] = {
      {"no Exif item", heif_file(tiff, {.exif_item = false})},
      {"data in another file", heif_file(tiff, {.iloc_version = 1, .data_reference = 1})},
      {"extents apart", heif_file(tiff, {.iloc_version = 1, .extents = 2, .gap = 1})},
      {"extent beyond the end", beyond},
  };
  for (const Case& c : cases) EXPECT_FALSE(container_exif(c.bytes)) << c.name;
}

TEST_F(ExifFiles, JpegSegmentsAreWalkedUpToTheImageData) {
  const Bytes jpeg = file("photo.jpg");
  const Bytes tiff = file("mm.exif");
  // A segment's length counts its own two bytes and the six of "Exif\0\0", hence the 8; it does
  // not count the marker.
  const Bytes exif_segment = concat({Bytes{0xFF, 0xE1}, be(tiff.size() + 8, 2), text_bytes("Exif"), Bytes{0, 0}, tiff});
  // XMP uses the same APP1 marker as EXIF, so the walk has to look at the identifier and go on.
  // The 29 is the 28 characters of that identifier and its NUL.
  const Bytes xmp_segment =
      concat({Bytes{0xFF, 0xE1}, be(2 + 29, 2), text_bytes("http://ns.adobe.com/xap/1.0/"), Bytes{0}});
  // The 16 is made up of two length bytes, "JFIF" and ten more.
  const Bytes app0 = concat({Bytes{0xFF, 0xE0}, be(16, 2), text_bytes("JFIF"), Bytes(10, 0)});
  const Bytes soi{0xFF, 0xD8};
  const Bytes sos{0xFF, 0xDA, 0x00, 0x02};
  struct Case {
    const char* name;
    Bytes bytes;
    bool found;
  };
  // A length of 1 cannot even cover the length field itself, so it must end the walk. After SOS
  // comes compressed image data, where marker-like bytes mean nothing, so a perfectly good segment
  // behind it must not be found. In the fill case three extra 0xFF bytes stand before the
  // segment's own 0xFF 0xE1.
  const Case cases[] = {
      {"after APP0 and an XMP segment", concat({soi, app0, xmp_segment, exif_segment, sos}), true},
      {"after fill bytes", concat({soi, Bytes{0xFF, 0xFF, 0xFF}, exif_segment, sos}), true},
      {"after the image data starts", concat({soi, app0, sos, exif_segment}), false},
      {"segment length below 2", concat({soi, Bytes{0xFF, 0xE0, 0x00, 0x01}, exif_segment}), false},
      {"segment running past the end",
       concat({soi, Bytes{0xFF, 0xE1, 0xFF, 0xF0}, text_bytes("Exif"), Bytes{0, 0}, tiff}), false},
      {"no marker where one belongs", concat({soi, Bytes{0x00}, exif_segment}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(container_exif(c.bytes).has_value(), c.found) << c.name;
}

TEST_F(ExifFiles, PrefixesOfABlockGiveTheWholeResultOrLess) {
  // Every cut of a real block, through a directory, an entry or a value: the strict parse
  // either has everything it needs or fails, and the partial parse keeps only fields it read.
  const Bytes block = file("mm.exif");
  const auto whole = parse_tiff(block, ExifDamage::Fail);
  ASSERT_TRUE(whole);
  std::size_t strict_failures = 0;
  for (std::size_t n = 0; n < block.size(); ++n) {
    const auto prefix = std::span(block).first(n);
    const auto strict = parse_tiff(prefix, ExifDamage::Fail);
    const auto partial = parse_tiff(prefix, ExifDamage::KeepPartial);
    // A strict parse of a prefix may succeed when the cut removes only bytes that no entry refers
    // to; then not one field may be missing or changed.
    if (strict) {
      EXPECT_EQ(summary(*strict), summary(*whole)) << n;
    } else {
      ++strict_failures;
    }
    if (partial) {
      // A cut may lose fields but must never add one.
      EXPECT_LE(partial->size(), whole->size()) << n;
      for (const ExifField& f : *partial) {
        if (f.type == ExifType::Other) continue;
        // A value cut short, such as "Can" for "Canon", would find no equal in the whole parse and
        // fail here.
        const auto same = std::ranges::find_if(*whole, [&](const ExifField& w) {
          return w.tag == f.tag && w.primary == f.primary && w.ascii == f.ascii && w.numbers == f.numbers;
        });
        EXPECT_NE(same, whole->end()) << "prefix " << n << " tag " << f.tag;
      }
    }
  }
  // Guards against a strict parse that accepts nearly everything: more than half of the cuts have
  // to be refused.
  EXPECT_GT(strict_failures, block.size() / 2);
}

TEST_F(ExifFiles, PrefixesOfContainersGiveTheWholeResultOrNothing) {
  const Bytes tiff = file("mm.exif");
  for (const Bytes& bytes : {file("photo.jpg"), file("photo.png"), file("photo.webp"), heif_file(tiff, {})}) {
    const auto whole = container_exif(bytes);
    ASSERT_TRUE(whole);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const auto fields = container_exif(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
      // A prefix can still give fields when the cut falls after the EXIF data, in the image data
      // of a JPEG for instance. Unlike parse_tiff with KeepPartial, a container never gives a
      // shortened list.
      if (fields) {
        EXPECT_EQ(summary(*fields), summary(*whole)) << n;
      }
    }
  }
}

TEST(TiffBlock, ATruncatedBlockKeepsWhatLiesBeforeTheCut) {
  // IFD0: Orientation (inline), Make (value after the directory), then a pointer to an Exif
  // directory that lies past the end.
  const std::uint32_t tail = testing::tiff_tail_offset(3);
  const Bytes block = testing::tiff_block({{274, kShort, 1, 6}, {271, kAscii, 6, tail}, {34665, kLong, 1, 0x00100000}},
                                          0, text_bytes(std::string("Canon\0", 6)));
  // The pointer to 0x00100000, 1 MiB into a block of a few dozen bytes, is enough to fail the
  // strict parse although the other two entries are sound.
  EXPECT_FALSE(parse_tiff(block, ExifDamage::Fail));
  const auto partial = parse_tiff(block, ExifDamage::KeepPartial);
  ASSERT_TRUE(partial);
  // Three entries give two fields: a pointer to a sub-directory is not itself reported.
  ASSERT_EQ(partial->size(), 2u);
  EXPECT_EQ((*partial)[0].numbers, std::vector<std::uint32_t>{6});
  EXPECT_EQ(strings((*partial)[1]), std::vector<std::string>{"Canon"});

  // Cut inside the Make value: the field goes, Orientation stays.
  const auto cut = parse_tiff(std::span(block).first(tail + 3), ExifDamage::KeepPartial);
  ASSERT_TRUE(cut);
  // Three bytes past the tail leave "Can" of the six bytes the entry names. The parser drops the
  // whole field and does not hand out a shortened text.
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ(cut->front().tag, 274);
}

TEST(TiffBlock, AsciiValuesSplitAtEachNul) {
  struct Case {
    std::string value;
    std::vector<std::string> texts;
  };
  // A NUL ends a string and does not open another, so "a\0b\0" gives two strings and a lone NUL
  // gives one empty string, while a value of no bytes gives none. The explicit lengths keep the
  // NULs in the values.
  const Case cases[] = {
      {std::string("Canon\0", 6), {"Canon"}}, {std::string("Canon", 5), {"Canon"}},  // no final NUL
      {std::string("a\0b\0", 4), {"a", "b"}}, {std::string("   \0\0", 5), {"   ", ""}},
      {std::string("\0", 1), {""}},           {"", {}},
  };
  for (const Case& c : cases) {
    const std::uint32_t count = static_cast<std::uint32_t>(c.value.size());
    // Up to four bytes sit in the entry itself, in file order.
    std::uint32_t value = testing::tiff_tail_offset(1);
    // The low byte comes first in a little-endian block, so character i goes into bits 8 * i:
    // "a\0b\0" becomes 0x00620061 and is stored as 61 00 62 00.
    if (count <= 4) {
      value = 0;
      for (std::size_t i = 0; i < c.value.size(); ++i)
        value |= std::uint32_t{static_cast<std::uint8_t>(c.value[i])} << (8 * i);
    }
    const Bytes block =
        testing::tiff_block({{271, kAscii, count, value}}, 0, count > 4 ? text_bytes(c.value) : Bytes{});
    const auto fields = parse_tiff(block, ExifDamage::Fail);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 1u);
    EXPECT_EQ(strings(fields->front()), c.texts) << c.value.size();
  }
}

TEST(TiffBlock, CraftedOffsetsAndCyclesEndWithoutReadingOutside) {
  const std::uint32_t tail1 = testing::tiff_tail_offset(1);
  const std::uint32_t tail2 = testing::tiff_tail_offset(2);
  // A directory at the tail with one entry that points back at itself.
  const Bytes self_pointing = concat({le(1, 2), le(34665, 2), le(kLong, 2), le(1, 4), le(tail2, 4), le(0, 4)});
  struct Case {
    const char* name;
    Bytes block;
    std::size_t partial_fields;  // what the partial parse keeps
  };
  // Several numbers are chosen to wrap in 32-bit arithmetic. The value at 0xFFFFFFFC with 8 bytes
  // would end at 4, seemingly inside the block, and 0xFFFFFFFF Longs of four bytes come to nearly
  // 16 GiB. IFD0 starts at offset 8, so pointers and chains to 8 form a cycle. In the last case
  // the 16 zero bytes hold one more whole 12-byte entry, which still counts as a field, and then
  // four bytes that are too few for a third.
  const Case cases[] = {
      {"IFD0 past the end", concat({text_bytes("II*"), Bytes{0}, le(0xFFFFFFFF, 4)}), 0},
      {"IFD0 at offset 0", concat({text_bytes("II*"), Bytes{0}, le(0, 4)}), 0},
      {"chain back to IFD0", testing::tiff_block({{274, kShort, 1, 6}}, 8), 1},
      {"Exif pointer to IFD0", testing::tiff_block({{274, kShort, 1, 6}, {34665, kLong, 1, 8}}), 1},
      {"sub-directory pointing at itself",
       testing::tiff_block({{274, kShort, 1, 6}, {34665, kLong, 1, tail2}}, 0, self_pointing), 1},
      {"value offset wrapping 32 bits", testing::tiff_block({{271, kAscii, 8, 0xFFFFFFFC}, {274, kShort, 1, 6}}), 1},
      {"value of 16 GiB", testing::tiff_block({{273, kLong, 0xFFFFFFFF, 0xFFFFFFF0}, {274, kShort, 1, 6}}), 1},
      {"pointer near UINT32_MAX", testing::tiff_block({{274, kShort, 1, 6}, {34853, kLong, 1, 0xFFFFFFFE}}), 1},
      {"pointer of the wrong type", testing::tiff_block({{274, kShort, 1, 6}, {34665, kAscii, 1, tail1}}), 1},
      {"next directory past the end", testing::tiff_block({{274, kShort, 1, 6}}, 0xFFFFFFF0), 1},
      {"65535 entries in 40 bytes",
       concat({text_bytes("II*"), Bytes{0}, le(8, 4), le(0xFFFF, 2), le(274, 2), le(kShort, 2), le(1, 4), le(6, 4),
               Bytes(16, 0)}),
       2},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_tiff(c.block, ExifDamage::Fail)) << c.name;
    const auto partial = parse_tiff(c.block, ExifDamage::KeepPartial);
    // The partial parse gives a result even when it has no fields, because the header itself was
    // valid; only a bad header gives nullopt in both modes.
    ASSERT_TRUE(partial) << c.name;
    EXPECT_EQ(partial->size(), c.partial_fields) << c.name;
  }
}

TEST(TiffBlock, ASubDirectoryPointerStoredAsASignedLongIsFollowed) {
  // TIFF codes for a signed long and for a directory offset; both are four bytes wide like kLong.
  constexpr std::uint16_t kSLong = 9, kIfd = 13;
  const std::uint32_t tail = testing::tiff_tail_offset(2);
  // The GPS directory at the tail, with GPSLatitudeRef "N".
  const Bytes gps = concat({le(1, 2), le(1, 2), le(kAscii, 2), le(2, 4), le('N', 4), le(0, 4)});
  for (std::uint16_t type : {kLong, kSLong, kIfd}) {
    const Bytes block = testing::tiff_block({{274, kShort, 1, 6}, {34853, type, 1, tail}}, 0, gps);
    const auto fields = parse_tiff(block, ExifDamage::Fail);
    ASSERT_TRUE(fields) << type;
    ASSERT_EQ(fields->size(), 2u) << type;
    // The second field is the entry inside the GPS directory. The pointer, tag 34853, has been
    // replaced by what it leads to.
    EXPECT_EQ((*fields)[1].tag, 1) << type;
    EXPECT_EQ(strings((*fields)[1]), std::vector<std::string>{"N"}) << type;
  }
}

TEST(TiffBlock, NotATiffHeaderGivesNothingInEitherMode) {
  // The last two blocks have the number 43 ('+' in ASCII) where a TIFF header has 42, and are
  // otherwise well formed.
  for (const Bytes& block : {Bytes{}, text_bytes("II*"), concat({text_bytes("II+"), Bytes{0}, le(8, 4)}),
                             concat({text_bytes("MM"), Bytes{0, 43}, be(8, 4)})}) {
    EXPECT_FALSE(parse_tiff(block, ExifDamage::Fail));
    EXPECT_FALSE(parse_tiff(block, ExifDamage::KeepPartial));
  }
}

TEST(TiffBlock, ALongChainIsFollowedOnlySoFar) {
  // 40 images, each directory pointing at the next one: reading stops well before the end of the
  // chain, with the primary image read.
  const int images = 40;
  Bytes block = concat({text_bytes("II*"), Bytes{0}, le(8, 4)});
  for (int i = 0; i < images; ++i) {
    // A directory with one entry takes 2 + 12 + 4 = 18 bytes, so the next one starts 18 bytes
    // after the current end: the first is at 8 and names 26. The last names 0, which ends the
    // chain.
    const std::uint32_t next = i + 1 == images ? 0 : static_cast<std::uint32_t>(block.size() + 18);
    block = concat({block, le(1, 2), le(274, 2), le(kShort, 2), le(1, 4), le(i + 1, 4), le(next, 4)});
  }
  // Reaching the limit on the chain does not count as damage, so even the strict parse succeeds.
  const auto fields = parse_tiff(block, ExifDamage::Fail);
  ASSERT_TRUE(fields);
  ASSERT_FALSE(fields->empty());
  EXPECT_TRUE(fields->front().primary);
  // The exact limit is left open; it only has to be lower than 40.
  EXPECT_LT(fields->size(), static_cast<std::size_t>(images));
}

TEST(TiffBlock, ValuesSharingBytesAreKeptOnlyUpToABudget) {
  // 200 fields that all name the same 1 MiB of text: keeping every value would take 200 MiB.
  const std::size_t entries = 200;
  const std::uint32_t text_at = testing::tiff_tail_offset(entries);
  // Each entry is valid when taken alone, so the check of a single value against the block's size
  // cannot catch this; only a running total can.
  std::vector<TiffEntry> shared(entries, TiffEntry{270, kAscii, 1 << 20, text_at});
  const Bytes block = testing::tiff_block(shared, 0, Bytes(1 << 20, 'x'));
  const auto fields = parse_tiff(block, ExifDamage::Fail);
  ASSERT_TRUE(fields);
  // Going over the budget drops values and not entries: the 200 fields are still listed, but the
  // last has type Other and no text. The strict parse does not treat this as damage.
  ASSERT_EQ(fields->size(), entries);
  EXPECT_EQ(fields->front().type, ExifType::Ascii);
  EXPECT_EQ(fields->back().type, ExifType::Other);
  EXPECT_TRUE(fields->back().ascii.empty());
}

TEST(TiffBlock, HeaderSearchTriesOnlyOffsetsBelowTheLengthLessEight) {
  const Bytes tiff_at_2 = concat({Bytes{0, 0}, text_bytes("MM"), Bytes{0, 42}, Bytes(5, 0)});  // 11 bytes
  // With 11 bytes the offsets tried are those below 3, so 2 is just allowed; starting the search
  // at 3 passes it by.
  EXPECT_EQ(find_tiff_header(tiff_at_2, 0), 2u);
  EXPECT_EQ(find_tiff_header(tiff_at_2, 3), std::nullopt);
  EXPECT_EQ(find_tiff_header(std::span(tiff_at_2).first(10), 0), std::nullopt);  // offset 2 is not below 10 - 8
  EXPECT_EQ(find_tiff_header(text_bytes("II*"), 0), std::nullopt);
}

TEST(TiffBlock, HeaderSearchFindsEveryHeaderOfALongBufferInTurn) {
  // Headers of both byte orders among near misses ("II*" then 1, "MM" then 0 0, lone letters),
  // at every position modulo 16 and up to the last one allowed.
  Bytes bytes(1000, 0x49);
  // Gives a repeating "*II" in which each seventh '*' is an 'M', so the two-letter starts are
  // frequent and the search often has to reject a candidate.
  for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 'M' : 0x2A);
  std::vector<std::size_t> headers;
  // The step of 37 shares no factor with 16, so the 27 headers planted here cover each position
  // modulo 16. It is odd too, so the two byte orders take turns.
  for (std::size_t at = 5; at + 8 < bytes.size(); at += 37) {
    const Bytes header = at % 2 ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
    std::copy(header.begin(), header.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const Bytes last{'I', 'I', 42, 0};
  // 1000 - 9 = 991 is the last offset below the length less eight.
  std::copy(last.begin(), last.end(), bytes.end() - 9);
  // The expected list comes from a plain byte-by-byte scan of the finished buffer and not from the
  // planted offsets, so a header that the filler happens to form would be counted as well.
  for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
    const auto* p = &bytes[i];
    if ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) || (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42)) {
      headers.push_back(i);
    }
  }
  // Keeps the comparison below from passing on two short or empty lists; 28 headers were planted.
  ASSERT_GT(headers.size(), 20u);
  std::vector<std::size_t> found;
  std::size_t from = 0;
  while (const auto at = find_tiff_header(bytes, from)) {
    found.push_back(*at);
    // Goes on one byte past the match, since starting at the match again would find it forever.
    from = *at + 1;
  }
  EXPECT_EQ(found, headers);
  EXPECT_EQ(found.back(), bytes.size() - 9);
}

TEST(Containers, DamagedChunksAndBoxesGiveNothing) {
  const Bytes png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const Bytes ftyp = box("ftyp", text_bytes("heicmif1"));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The sizes aim at sums that wrap. The WebP chunk's data starts at 20, and 20 + 0xFFFFFFF0 is 4
  // in 32 bits. A box size of 1 announces a 64-bit size, here the largest there is, which
  // overflows when added to the box's position. In the iloc case offsets and lengths are zero
  // bytes wide, so 65535 extents take no room in the file and its size does not limit the loop
  // over them; together they still hold no data.
  const Case cases[] = {
      {"PNG chunk longer than PNG allows", concat({png_signature, be(0x80000000, 4), text_bytes("eXIf"), Bytes(8, 0)})},
      {"PNG eXIf running past the end", concat({png_signature, be(0xFFFF, 4), text_bytes("eXIf"), text_bytes("MM")})},
      {"PNG ends before any eXIf", concat({png_signature, be(0, 4), text_bytes("IEND"), Bytes(4, 0)})},
      {"WebP chunk larger than the file",
       concat({text_bytes("RIFF"), le(100, 4), text_bytes("WEBPEXIF"), le(0xFFFFFFF0, 4)})},
      {"HEIF without meta", concat({ftyp, box("mdat", Bytes(8, 0))})},
      {"HEIF meta of 64-bit size near the limit", concat({ftyp, be(1, 4), text_bytes("meta"), be(~0ull, 8)})},
      {"HEIF iloc with 65535 extents of nothing",
       concat(
           {ftyp,
            full_box("meta", 0,
                     concat({full_box("iinf", 0,
                                      concat({be(1, 2),
                                              full_box("infe", 2, concat({be(1, 2), be(0, 2), text_bytes("Exif")}))})),
                             full_box("iloc", 0,
                                      concat({Bytes{0x00, 0x00}, be(1, 2), be(1, 2), be(0, 2), be(0xFFFF, 2)}))}))})},
      {"unknown container", text_bytes("GIF89a and more bytes")},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) EXPECT_FALSE(container_exif(c.bytes)) << c.name;
}

}  // namespace
}  // namespace tarnwick::capture
