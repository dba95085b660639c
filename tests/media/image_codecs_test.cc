#include "media/image_codecs.h"

#include <gtest/gtest.h>

#include <string>

#include "media/image_fixtures.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using testing::Bytes;
using testing::TempDir;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every row JpegRows hands over, one after the other, and then its verdict on the whole picture.
Result<Image> read_every_row(const Bytes& bytes) {
  auto opened = JpegRows::open(bytes);
  if (!opened) return fail(opened.error());
  JpegRows& rows = **opened;
  Image image{rows.width(), rows.height(), rows.channels(), {}};
  const std::size_t stride = std::size_t{rows.width()} * rows.channels();
  Bytes room(stride);
  while (const std::uint8_t* row = rows.next_row(room.data())) image.pixels.insert(image.pixels.end(), row, row + stride);
  if (auto ended = rows.finish(); !ended) return fail(ended.error());
  return image;
}

TEST(ImageCodecs, FormatComesFromTheContent) {
  const Image small = testing::quadrants(8, 6);
  TempDir dir;
  struct Case {
    std::string name;
    Bytes bytes;
    std::optional<ImageFormat> format;
  };
  const Case cases[] = {
      {"jpeg", testing::jpeg_of(small), ImageFormat::Jpeg},
      {"png", testing::png_of(small), ImageFormat::Png},
      {"tiff", testing::tiff_of(small, dir / "a.tif"), ImageFormat::Tiff},
      {"big-endian tiff", text_bytes(std::string("MM\0*\0\0\0\x08", 8)), ImageFormat::Tiff},
      {"webp", testing::webp_of(small), ImageFormat::Webp},
      {"riff that is not webp", text_bytes("RIFF\x10\0\0\0WAVEfmt "), std::nullopt},
      {"gif", text_bytes("GIF89a"), std::nullopt},
      {"two jpeg bytes", {0xFF, 0xD8}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_image_format(c.bytes), c.format) << c.name;
}

TEST(ImageCodecs, DecodesEachFormatWithItsLayout) {
  TempDir dir;
  const Image rgb = testing::quadrants(40, 30);
  Image rgba = testing::flat(5, 4, 4, 200);
  rgba.pixels[3] = 17;  // one see-through pixel
  const Image gray = testing::flat(7, 3, 1, 90);
  struct Case {
    std::string name;
    Bytes bytes;
    ImageFormat format;
    Image want;
    bool exact;  // lossless formats give every byte back
  };
  const Case cases[] = {
      {"png rgb", testing::png_of(rgb), ImageFormat::Png, rgb, true},
      {"png 16-bit rgb", testing::png_of(rgb, true), ImageFormat::Png, rgb, true},
      {"png rgba", testing::png_of(rgba), ImageFormat::Png, rgba, true},
      {"png gray", testing::png_of(gray), ImageFormat::Png, gray, true},
      {"tiff rgb", testing::tiff_of(rgb, dir / "rgb.tif"), ImageFormat::Tiff, rgb, true},
      {"tiff gray", testing::tiff_of(gray, dir / "gray.tif"), ImageFormat::Tiff, gray, true},
      {"webp rgb", testing::webp_of(rgb), ImageFormat::Webp, rgb, true},
      {"webp rgba", testing::webp_of(rgba), ImageFormat::Webp, rgba, true},
      {"jpeg rgb", testing::jpeg_of(rgb), ImageFormat::Jpeg, rgb, false},
      {"jpeg gray", testing::jpeg_of(gray), ImageFormat::Jpeg, gray, false},
  };
  for (const Case& c : cases) {
    auto image = decode_image(c.bytes, c.format);
    ASSERT_TRUE(image) << c.name << ": " << image.error().text();
    EXPECT_EQ(image->width, c.want.width) << c.name;
    EXPECT_EQ(image->height, c.want.height) << c.name;
    ASSERT_EQ(image->channels, c.want.channels) << c.name;
    if (c.exact) {
      EXPECT_EQ(image->pixels, c.want.pixels) << c.name;
    } else if (c.want.channels == 3) {
      EXPECT_EQ(testing::corners(*image), testing::corners(c.want)) << c.name;
    } else {
      EXPECT_EQ(image->pixels, c.want.pixels) << c.name;  // a flat grey survives JPEG exactly
    }
  }
}

TEST(ImageCodecs, TiffRowsComeAsStoredWhateverItsOrientationTag) {
  TempDir dir;
  const Image rgb = testing::quadrants(16, 8);
  auto image = decode_image(testing::tiff_of(rgb, dir / "o.tif", ORIENTATION_BOTRIGHT), ImageFormat::Tiff);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->pixels, rgb.pixels);
}

TEST(ImageCodecs, CmykJpegBecomesRgb) {
  // libjpeg-turbo stores CMYK inverted, as Photoshop does, and marks it with an Adobe segment:
  // 255 is no ink. No cyan or black and full magenta and yellow is red.
  Image cmyk = testing::flat(24, 16, 4, 0);
  for (std::size_t i = 0; i < cmyk.pixels.size(); i += 4) cmyk.pixels[i] = cmyk.pixels[i + 3] = 255;
  auto image = decode_image(testing::jpeg_of(cmyk), ImageFormat::Jpeg);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->channels, 3);
  EXPECT_EQ(image->width, 24u);
  EXPECT_EQ(image->height, 16u);
  EXPECT_TRUE(testing::near(*image, 5, 5, testing::kRed));
}

// ---- Budget and hostile headers ----------------------------------------------------------------

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A real file of the format whose header is rewritten to claim these sides.
Bytes png_claiming(std::uint32_t width, std::uint32_t height, bool sixteen_bit) {
  Bytes png = testing::png_of(testing::flat(4, 4, 4, 1), sixteen_bit);
  put_be32(png, 16, width);  // IHDR data starts at 16
  put_be32(png, 20, height);
  put_be32(png, 29, crc32(&png[12], 17));
  return png;
}

Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height, int flags = 0) {
  Bytes jpeg = testing::jpeg_of(testing::flat(16, 16, 3, 100), 90, flags);
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A minimal little-endian TIFF directory claiming an uncompressed RGB image of these sides.
Bytes tiff_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  const Entry entries[] = {{256, 4, 1, width},  {257, 4, 1, height}, {258, 3, 1, 8},   {259, 3, 1, 1},
                           {262, 3, 1, 2},      {273, 4, 1, 200},    {277, 3, 1, 3},   {278, 4, 1, height},
                           {279, 4, 1, 0x10000000}};
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(std::size(entries), 2);
  for (const Entry& e : entries) {
    le(e.tag, 2);
    le(e.type, 2);
    le(e.count, 4);
    le(e.value, 4);
  }
  le(0, 4);
  out.resize(300, 0x40);
  return out;
}

// A lossy WebP frame header (the first bytes of a VP8 key frame) with these sides.
Bytes webp_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes vp8{0x50, 0x09, 0x00, 0x9D, 0x01, 0x2A, static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
            static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8)};
  vp8.resize(200, 0);
  Bytes out = text_bytes("RIFF");
  const std::uint32_t riff = 4 + 8 + static_cast<std::uint32_t>(vp8.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(riff >> (8 * i)));
  for (char c : std::string_view("WEBPVP8 ")) out.push_back(static_cast<std::uint8_t>(c));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(vp8.size() >> (8 * i)));
  out.insert(out.end(), vp8.begin(), vp8.end());
  return out;
}

TEST(ImageCodecs, PixelsBeyondTheBudgetAreRefusedFromTheHeader) {
  const std::string limit = "The image is too large to decode";
  struct Case {
    std::string name;
    Bytes bytes;
    ImageFormat format;
  };
  const Case cases[] = {
      {"jpeg 65000 x 65000", jpeg_claiming(65000, 65000), ImageFormat::Jpeg},
      {"progressive jpeg 65000 x 65000", jpeg_claiming(65000, 65000, TJFLAG_PROGRESSIVE), ImageFormat::Jpeg},
      {"png 100000 x 100000", png_claiming(100000, 100000, false), ImageFormat::Png},
      // 8192 x 8192 RGBA is exactly 256 MiB in 8 bits but 512 MiB and more in 16.
      {"16-bit png over the budget", png_claiming(8192, 8193, true), ImageFormat::Png},
      // Sides whose product overflows 32 bits.
      {"png 2^31 - 1 square", png_claiming(0x7FFFFFFF, 0x7FFFFFFF, false), ImageFormat::Png},
      {"tiff 30000 x 30000", tiff_claiming(30000, 30000), ImageFormat::Tiff},
      {"tiff 2^32 - 1 square", tiff_claiming(0xFFFFFFFF, 0xFFFFFFFF), ImageFormat::Tiff},
      {"webp 16383 x 16383", webp_claiming(16383, 16383), ImageFormat::Webp},
  };
  for (const Case& c : cases) {
    auto image = decode_image(c.bytes, c.format);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().kind(), ErrorKind::Image) << c.name;
    EXPECT_TRUE(image.error().text().starts_with(limit) || image.error().text().starts_with("Couldn't decode"))
        << c.name << ": " << image.error().text();
  }
  // Those with a readable header are refused by the budget itself.
  for (std::size_t i : {0, 1, 2, 3, 5, 7}) {
    EXPECT_TRUE(decode_image(cases[i].bytes, cases[i].format).error().text().starts_with(limit)) << cases[i].name;
  }
  // Within the budget the same kind of header gets past the budget to the decoder, which finds
  // the data of 16 x 16 pixels ending long before 300 x 200.
  auto within = decode_image(jpeg_claiming(300, 200), ImageFormat::Jpeg);
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error(), AppError::image("The photo is damaged: its data ends early"));
}

TEST(ImageCodecs, ScaledDecodeOfAHugeProgressiveFrameGivesUpWithoutTakingItsMemory) {
  // At 1/8 the output would be small, but libjpeg keeps a progressive frame's coefficients at
  // full size: gigabytes for this header. Its memory is capped, so the decode gives up.
  EXPECT_EQ(decode_jpeg_scaled(jpeg_claiming(65000, 65000, TJFLAG_PROGRESSIVE), 100), std::nullopt);
}

TEST(ImageCodecs, DamagedFilesFailWithTheDecodersSentence) {
  const Image small = testing::quadrants(32, 32);
  TempDir dir;
  struct Case {
    std::string name;
    Bytes bytes;
    ImageFormat format;
  };
  const Bytes png = testing::png_of(small);
  const Bytes tiff = testing::tiff_of(small, dir / "t.tif");
  const Bytes webp = testing::webp_of(small);
  const Case cases[] = {
      {"jpeg of nothing", {}, ImageFormat::Jpeg},
      {"png as jpeg", png, ImageFormat::Jpeg},
      {"png cut after its header", Bytes(png.begin(), png.begin() + 40), ImageFormat::Png},
      {"jpeg as png", testing::jpeg_of(small), ImageFormat::Png},
      {"tiff cut short", Bytes(tiff.begin(), tiff.begin() + 8), ImageFormat::Tiff},
      {"webp cut short", Bytes(webp.begin(), webp.begin() + 20), ImageFormat::Webp},
  };
  for (const Case& c : cases) {
    auto image = decode_image(c.bytes, c.format);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().kind(), ErrorKind::Image) << c.name;
    EXPECT_FALSE(image.error().text().empty()) << c.name;
  }
}

// libjpeg-turbo goes on through damaged data with a warning and paints what is missing grey.
// Data that ends before the picture does is a damaged photo; the warnings that camera files
// commonly raise (bytes before a marker) leave the picture standing.
TEST(ImageCodecs, JpegWhoseDataEndsEarlyIsDamagedWhileHarmlessWarningsDecode) {
  const Image picture = testing::quadrants(256, 192);
  const Bytes baseline = testing::jpeg_of(picture);
  const Bytes progressive = testing::jpeg_of(picture, 92, TJFLAG_PROGRESSIVE);
  const auto cut = [](const Bytes& bytes, std::size_t kept) { return Bytes(bytes.begin(), bytes.begin() + kept); };
  const auto ended = [](Bytes bytes) {
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    return bytes;
  };
  // Four zero bytes before the marker at `at`: "extraneous bytes before marker" to libjpeg.
  const auto padded = [](Bytes bytes, std::size_t at) {
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4, 0x00);
    return bytes;
  };
  // The second start-of-scan marker; inside scan data FF is never followed by DA.
  std::size_t second_scan = 0;
  for (std::size_t i = 0, seen = 0; i + 1 < progressive.size() && second_scan == 0; ++i) {
    if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA && ++seen == 2) second_scan = i;
  }
  ASSERT_GT(second_scan, 0u);
  const Bytes progressive_padded = padded(progressive, second_scan);
  const std::size_t late = progressive_padded.size() * 9 / 10;
  ASSERT_GT(late, second_scan + 4);

  struct Case {
    std::string name;
    Bytes bytes;
    bool damaged;
  };
  const Case cases[] = {
      {"whole", baseline, false},
      {"cut inside its scan", cut(baseline, baseline.size() * 6 / 10), true},
      {"cut just before its end marker", cut(baseline, baseline.size() - 2), true},
      {"scan broken off, then an end marker", ended(cut(baseline, baseline.size() * 6 / 10)), true},
      {"bytes before the end marker", padded(baseline, baseline.size() - 2), false},
      {"progressive", progressive, false},
      {"progressive cut", cut(progressive, progressive.size() * 6 / 10), true},
      {"progressive, bytes between its scans", progressive_padded, false},
      // The harmless warning comes first; the one about the end is not the one TurboJPEG keeps.
      {"progressive, bytes between its scans, then cut", cut(progressive_padded, late), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.bytes, ImageFormat::Jpeg);
    // Read row by row, the picture gets the same verdict and, when whole, the same bytes.
    auto rows = read_every_row(c.bytes);
    if (c.damaged) {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error(), AppError::image("The photo is damaged: its data ends early"));
      EXPECT_EQ(decode_jpeg_scaled(c.bytes, 64), std::nullopt);
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), AppError::image("The photo is damaged: its data ends early")) << rows.error().text();
    } else {
      ASSERT_TRUE(image) << image.error().text();
      ASSERT_TRUE(rows) << rows.error().text();
      EXPECT_TRUE(rows->pixels == image->pixels);
      EXPECT_EQ(testing::corners(*image), testing::corners(picture));
      auto scaled = decode_jpeg_scaled(c.bytes, 64);
      ASSERT_TRUE(scaled);
      EXPECT_EQ(scaled->width, 64u);
    }
  }
}

// ---- JPEG headers and scaled decoding --------------------------------------------------------------

// A JPEG with an APP1 Exif segment holding only IFD0's Orientation.
Bytes with_exif(const Bytes& jpeg, std::uint16_t orientation, bool big_endian, std::uint16_t type = 3) {
  Bytes tiff = big_endian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](std::uint16_t v) {
    if (big_endian) tiff.insert(tiff.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    else tiff.insert(tiff.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  };
  put16(2);  // two entries: something else first
  put16(0x010F);
  put16(2);
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  put16(0x0112);
  put16(type);
  put16(big_endian ? 0 : 1);
  put16(big_endian ? 1 : 0);
  put16(orientation);
  put16(0);
  put16(0);
  put16(0);
  Bytes app1 = text_bytes(std::string("Exif\0\0", 6));
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const std::size_t length = app1.size() + 2;
  Bytes out{0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(ImageCodecs, JpegHeaderGivesItsOwnOrientation) {
  const Bytes plain = testing::jpeg_of(testing::quadrants(24, 16));
  struct Case {
    std::string name;
    Bytes bytes;
    std::optional<std::uint8_t> orientation;
  };
  const Case cases[] = {
      {"none", plain, std::nullopt},
      {"6 little-endian", with_exif(plain, 6, false), 6},
      {"8 big-endian", with_exif(plain, 8, true), 8},
      {"1", with_exif(plain, 1, false), 1},
      {"9 is no orientation", with_exif(plain, 9, false), std::nullopt},
      {"0 is no orientation", with_exif(plain, 0, true), std::nullopt},
      {"a LONG is not the tag's type", with_exif(plain, 6, false, 4), std::nullopt},
  };
  for (const Case& c : cases) {
    auto header = read_jpeg_header(c.bytes);
    ASSERT_TRUE(header) << c.name << ": " << header.error().text();
    EXPECT_EQ(header->width, 24u) << c.name;
    EXPECT_EQ(header->height, 16u) << c.name;
    EXPECT_EQ(header->orientation, c.orientation) << c.name;
  }
  // A directory that runs past its segment is read as far as it goes and gives nothing.
  Bytes cut = with_exif(plain, 6, false);
  cut[5] = static_cast<std::uint8_t>(cut[5] - 8);  // shorten the APP1 segment by 8 bytes...
  cut.erase(cut.begin() + 6 + cut[5] - 2, cut.begin() + 6 + cut[5] + 6);  // ...and drop them
  auto header = read_jpeg_header(cut);
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(header->orientation, std::nullopt);

  EXPECT_FALSE(read_jpeg_header(testing::png_of(testing::quadrants(4, 4))));
}

TEST(ImageCodecs, ScaleIsTheSmallestThatReachesTheTarget) {
  struct Case {
    std::uint32_t width, height;
    std::int32_t max_edge;
    unsigned eighths;
  };
  const Case cases[] = {
      {6000, 4000, 768, 2},   // 1500 x 1000
      {4000, 6000, 768, 2},
      {6000, 4000, 1600, 4},  // 3000 x 2000
      {6000, 4000, 750, 1},   // exactly 750 x 500 at 1/8
      {6000, 4000, 751, 2},
      {6000, 4000, 3001, 8},
      {6000, 4000, 640, 1},
      {600, 400, 1600, 8},    // smaller than the target: full size
      {600, 400, 600, 8},
      {1, 1, 100, 1},
      {65535, 65535, 1, 1},
      {6000, 4000, 0, 1},     // no target at all: the smallest picture
      {6000, 4000, -5, 8},    // a negative target never shrinks
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpeg_scale_eighths(c.width, c.height, c.max_edge), c.eighths)
        << c.width << " x " << c.height << " for " << c.max_edge;
  }
}

TEST(ImageCodecs, ScaledDecodeReadsGrayAndColourAtReducedSize) {
  struct Case {
    std::string name;
    Image image;
    std::int32_t max_edge;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"rgb at 1/4", testing::quadrants(801, 600), 200, 201, 150},
      {"gray at 1/2", testing::flat(600, 400, 1, 77), 300, 300, 200},
      {"rgb at full size", testing::quadrants(60, 40), 100, 60, 40},
  };
  for (const Case& c : cases) {
    auto image = decode_jpeg_scaled(testing::jpeg_of(c.image), c.max_edge);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    EXPECT_EQ(image->channels, c.image.channels) << c.name;
    if (c.image.channels == 3) {
      EXPECT_EQ(testing::corners(*image), testing::corners(c.image)) << c.name;
    }
  }
  // CMYK is left to the full-size decoder.
  EXPECT_EQ(decode_jpeg_scaled(testing::jpeg_of(testing::flat(64, 64, 4, 0)), 8), std::nullopt);
  EXPECT_EQ(decode_jpeg_scaled(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 8), std::nullopt);
}

// ---- Encoding -----------------------------------------------------------------------------------

TEST(ImageCodecs, EncodedPreviewDecodesBackToThePicture) {
  const Image picture = testing::quadrants(64, 48);
  for (std::uint8_t quality : {0, 75, 85, 255}) {
    auto jpeg = encode_jpeg(picture, quality);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    EXPECT_GE(jpeg->capacity(), std::size_t{1} << 20);
    auto back = decode_image(*jpeg, ImageFormat::Jpeg);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->width, 64u);
    EXPECT_EQ(back->height, 48u);
    if (quality >= 75) {
      EXPECT_EQ(testing::corners(*back), testing::corners(picture)) << int{quality};
    }
  }
  EXPECT_GT(encode_jpeg(picture, 95)->size(), encode_jpeg(picture, 10)->size());

  Image wrong = picture;
  wrong.pixels.pop_back();
  EXPECT_FALSE(encode_jpeg(wrong, 85));
  EXPECT_FALSE(encode_jpeg(testing::flat(4, 4, 1, 0), 85));
}

}  // namespace
}  // namespace tarnwick
