/*
 * Checks how photos become upright, size-limited images and JPEG previews, and how previews are
 * stored and RAW/JPEG pairs resolved. Fixtures are encoded at test time, written to a temporary
 * folder and passed through the public functions by path. The load and preview functions are told
 * what kind of file they get, while the corner colours and sizes that come back show which scale,
 * turn and embedded picture were used. Where decoding and fitting happen in one pass, the result
 * is compared byte for byte with the same work done in separate steps. Failures are checked by
 * error kind, and by exact error where callers see a fixed message.
 */
#include "media/photo_decode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "media/image_codecs.h"
#include "media/image_fixtures.h"
#include "media/resample.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::TempDir;

// Compared as part of a whole AppError, so a change in wording on either side fails the RAW tests.
constexpr const char* kNoPreview = "No embedded preview found in this RAW file";

// GoogleTest builds a new fixture for each test, so each gets its own folder and names such as
// small.jpg can recur between tests without clashing.
class PhotoDecode : public ::testing::Test {
 protected:
  // Writing to a name that is already there replaces its content, which lets a loop reuse one
  // name. A failed write marks the test as failed inside write_bytes, but the path is still
  // returned and the test goes on.
  fs::path file(const std::string& name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    testing::write_bytes(path, bytes);
    return path;
  }

  // A JPEG of the quadrant picture with its EXIF orientation set by exiftool.
  fs::path oriented_jpeg(const std::string& name, std::uint32_t width, std::uint32_t height, int orientation) {
    // The file has to exist before exiftool runs, because the tag is written into it in place. The
    // stored pixels stay as quadrants() laid them out; just the metadata asks for a turn.
    const fs::path path = file(name, testing::jpeg_of(testing::quadrants(width, height)));
    testing::set_orientation_with_exiftool(path, orientation);
    return path;
  }

  TempDir dir_;
};

// Gradients under grain: the transform, the chroma upsampling and the colour conversion all show
// in such pixels.
Image grainy_photo(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
  // Seeding from the size makes the picture a pure function of its arguments: two calls with 1003
  // x 671 give identical pixels, so a baseline and a progressive file can be made from the same
  // photo. The standard fixes mt19937's sequence, so this holds on any platform.
  std::mt19937 random(width * 7919 + height);
  Image image{width, height, channels, Bytes(std::size_t{width} * height * channels)};
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint8_t c = 0; c < channels; ++c) {
        // The modulo keeps the ramp at 229 or less and the grain adds at most 24, so the sum stays
        // within 253 and the cast to a byte never wraps. In the last pixel of a 1003 x 671 frame,
        // channel 0 has 199 + 89 = 288, which becomes 58 before the grain.
        const auto ramp = (x * 200 / width + y * 90 / height + c * 60u) % 230;
        const int v = static_cast<int>(ramp) + static_cast<int>(random() % 25);
        image.pixels[at++] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return image;
}

ImageSize size_of(const Image& image) { return {image.width, image.height}; }

// ---- load_photo_image ---------------------------------------------------------------------------

TEST_F(PhotoDecode, LoadDecodesAtTheSmallestScaleThatReachesTheTarget) {
  // A 6000 x 4000 frame of one grey costs little to encode and to decode at reduced scale.
  const fs::path big = file("big.jpg", testing::jpeg_of(testing::flat(6000, 4000, 1, 120), 80));
  const fs::path small = file("small.jpg", testing::jpeg_of(testing::quadrants(600, 400)));
  struct Case {
    fs::path path;
    std::int32_t max_edge;
    std::uint32_t width, height;
  };
  // The scales are 1, 1/2, 1/4 and 1/8, and the smallest whose long edge is at least max_edge
  // wins. For 768, 1/8 gives 750 and falls short, so 1/4 gives 1500; for 1600, 1/4 falls short and
  // 1/2 gives 3000. An edge of 150 is met exactly by 1/4 of 600. A photo smaller than the target
  // stays at full size, and the result may be larger than max_edge because this load does not
  // resample.
  const Case cases[] = {
      {big, 768, 1500, 1000},
      {big, 1600, 3000, 2000},
      {big, 640, 750, 500},
      {small, 1600, 600, 400},
      {small, 150, 150, 100},
  };
  for (const Case& c : cases) {
    auto image = load_photo_image(c.path, FileKind::Jpeg, c.max_edge);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, c.width) << c.path << " for " << c.max_edge;
    EXPECT_EQ(image->height, c.height) << c.path << " for " << c.max_edge;
  }
  // The grey frame cannot show a mix-up of channels or rows, so the colour picture is checked for
  // its layout as well.
  auto colour = load_photo_image(small, FileKind::Jpeg, 1600);
  ASSERT_TRUE(colour);
  EXPECT_EQ(colour->channels, 3);
  EXPECT_EQ(testing::corners(*colour), testing::corners(testing::quadrants(600, 400)));
}

TEST_F(PhotoDecode, LoadTurnsAJpegUprightByItsOwnOrientation) {
  const fs::path path = oriented_jpeg("six.jpg", 600, 400, 6);
  auto image = load_photo_image(path, FileKind::Jpeg, 200);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 200u);  // 300 x 200 at 1/2, then turned
  EXPECT_EQ(image->height, 300u);
  // Turned 90 degrees clockwise: blue (bottom-left) comes to the top-left.
  const auto c = testing::corners(*image);
  // The corners are listed clockwise from the top-left, so a clockwise quarter turn moves each
  // colour one index on: red goes from 0 to 1, and blue wraps from 3 to 0.
  EXPECT_EQ(c[0], testing::kBlue);
  EXPECT_EQ(c[1], testing::kRed);
  EXPECT_EQ(c[2], testing::kGreen);
  EXPECT_EQ(c[3], testing::kWhite);

  // The scale is chosen on the long edge, which a turn does not change: 1/4 gives 1500 x 1000, and
  // then the sides swap.
  const fs::path big = file("big6.jpg", testing::jpeg_of(testing::flat(6000, 4000, 1, 90), 80));
  testing::set_orientation_with_exiftool(big, 6);
  auto tall = load_photo_image(big, FileKind::Jpeg, 768);
  ASSERT_TRUE(tall) << tall.error().text();
  EXPECT_EQ(tall->width, 1000u);
  EXPECT_EQ(tall->height, 1500u);
}

TEST_F(PhotoDecode, LoadFittedIsTheLoadFittedAfterwards) {
  const Bytes colour = testing::jpeg_of(grainy_photo(1003, 671, 3), 90);
  const Bytes progressive = testing::jpeg_of(grainy_photo(1003, 671, 3), 90, TJFLAG_PROGRESSIVE);
  // Exiftool changes this copy on disk, not the bytes in `colour`, so the other cases built from
  // `colour` still carry no orientation.
  const fs::path turned = file("turned.jpg", colour);
  testing::set_orientation_with_exiftool(turned, 8);
  struct Case {
    std::string name;
    fs::path path;
    FileKind kind;
    std::uint32_t long_edge;
    std::uint32_t width, height;
  };
  // Decoded at 1/2, 1/4 and full scale, then fitted while decoding; turned, so fitted afterwards;
  // and small enough to come back as decoded.
  const Case cases[] = {
      {"colour at half scale", file("colour.jpg", colour), FileKind::Jpeg, 300, 300, 201},
      {"gray at a quarter", file("gray.jpg", testing::jpeg_of(grainy_photo(1481, 777, 1), 90)), FileKind::Jpeg, 257,
       257, 135},
      {"progressive at full scale", file("progressive.jpg", progressive), FileKind::Jpeg, 1002, 1002, 670},
      {"embedded in a RAW", file("photo.raw", testing::raw_like({colour}, std::nullopt)), FileKind::Raw, 500, 500, 335},
      {"turned upright", turned, FileKind::Jpeg, 300, 201, 300},
      {"turned by its RAW", file("turned.raw", testing::raw_like({colour}, 6)), FileKind::Raw, 300, 201, 300},
      {"small enough", file("small.jpg", colour), FileKind::Jpeg, 1003, 1003, 671},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fitted = load_photo_image_fitted(c.path, c.kind, c.long_edge);
    ASSERT_TRUE(fitted) << fitted.error().text();
    auto loaded = load_photo_image(c.path, c.kind, static_cast<std::int32_t>(c.long_edge));
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The reference does the two steps apart: the scaled load, then a Catmull-Rom resize if the
    // long edge is still too long. The condition matters for the last case, where an image that
    // already fits has to come back without being resampled.
    const Image afterwards = std::max(loaded->width, loaded->height) > c.long_edge
                                 ? resize_catmull_rom(*loaded, fit_size(loaded->width, loaded->height, c.long_edge))
                                 : *loaded;
    // The literal sizes catch a rounding mistake that both routes would share through fit_size.
    EXPECT_EQ(size_of(*fitted), (ImageSize{c.width, c.height}));
    EXPECT_EQ(size_of(*fitted), size_of(afterwards));
    EXPECT_EQ(fitted->channels, afterwards.channels);
    // There is no tolerance here: fitting during the decode has to use the same filter and
    // rounding as the separate resize, or grainy pixels will differ.
    EXPECT_TRUE(fitted->pixels == afterwards.pixels);
  }
  // The kind passed in decides, not the content: a valid PNG is refused when it comes as
  // FileKind::Image.
  EXPECT_EQ(load_photo_image_fitted(file("notes.png", testing::png_of(testing::quadrants(8, 8))), FileKind::Image, 300)
                .error()
                .text(),
            "Unsupported format");
}

TEST_F(PhotoDecode, RawIsRepresentedByItsLargestEmbeddedJpeg) {
  const Bytes thumbnail = testing::jpeg_of(testing::flat(160, 120, 3, 30));
  const Bytes preview = testing::jpeg_of(testing::quadrants(1616, 1080));
  const Bytes mid = testing::jpeg_of(testing::flat(800, 600, 3, 200));
  // The largest JPEG sits between two smaller ones, so taking the first or the last would fail.
  // The smaller two are flat grey and match none of the four corner colours, so the corner check
  // tells which picture was decoded.
  const fs::path raw = file("IMG_0001.CR2", testing::raw_like({thumbnail, preview, mid}, std::nullopt));
  auto image = load_photo_image(raw, FileKind::Raw, 400);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 404u);  // 1616 x 1080 at 1/4
  EXPECT_EQ(image->height, 270u);
  EXPECT_EQ(testing::corners(*image), testing::corners(testing::quadrants(1616, 1080)));

  // A valid 600 x 400 JPEG is too small to stand for a RAW, whereas the orientation test below
  // relies on 800 x 600 being accepted. The refusal does not depend on the request: 600 pixels
  // would be plenty for an edge of 100, yet it fails just as it does for 2000.
  const fs::path small_only = file("IMG_0002.NEF", testing::raw_like({testing::jpeg_of(testing::flat(600, 400, 3, 9))}, {}));
  for (std::uint32_t edge : {100u, 2000u}) {
    auto missing = load_photo_image(small_only, FileKind::Raw, static_cast<std::int32_t>(edge));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError::msg(kNoPreview));
    auto no_preview = open_photo_for_preview(small_only, FileKind::Raw, edge, 85, 0.0f, 0);
    ASSERT_FALSE(no_preview);
    EXPECT_EQ(no_preview.error(), AppError::msg(kNoPreview));
  }
}

// A RAW's preview goes through the same decoder: one whose scan breaks off before its end marker
// is a damaged photo, for the scaled load and for the preview alike.
TEST_F(PhotoDecode, DamagedPhotosFailWhetherJpegOrEmbeddedInARaw) {
  const Bytes whole = testing::jpeg_of(testing::quadrants(1616, 1080));
  // The first half still has the headers, so the file is recognised as a JPEG with a known size
  // and the failure comes from the scan running out of data.
  Bytes broken(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  const fs::path jpeg = file("IMG_0001.JPG", broken);
  broken.insert(broken.end(), {0xFF, 0xD9});  // the embedded JPEG's walk needs its end marker
  const fs::path raw = file("IMG_0001.CR2", testing::raw_like({broken}, std::nullopt));
  const AppError damaged = AppError::image("The photo is damaged: its data ends early");
  // All three entry points have to return the identical error. None may hand back a partly decoded
  // picture, whichever way the JPEG was reached.
  for (const auto& [path, kind] : {std::pair{jpeg, FileKind::Jpeg}, std::pair{raw, FileKind::Raw}}) {
    SCOPED_TRACE(path.filename().string());
    auto loaded = load_photo_image(path, kind, 400);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), damaged);
    auto fitted = load_photo_image_fitted(path, kind, 400);
    ASSERT_FALSE(fitted);
    EXPECT_EQ(fitted.error(), damaged);
    auto preview = open_photo_for_preview(path, kind, 400, 85, 0.0f, 0);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), damaged);
  }
}

TEST_F(PhotoDecode, RawOrientationWinsOverItsEmbeddedJpegs) {
  struct Case {
    std::string name;
    // Without a value, raw_like writes a directory with no entries. A value of 0 is different: the
    // tag is there but lies outside the valid range of 1 to 8, so it has to be treated as absent.
    std::optional<std::uint16_t> raw_orientation;
    int embedded_orientation;
    std::array<std::optional<testing::Rgb>, 4> corners;
  };
  using testing::kBlue, testing::kGreen, testing::kRed, testing::kWhite;
  // Orientation 8 moves each colour one index back in the clockwise corner list, so green comes
  // first. Orientation 3 moves them by two, so white comes first.
  const Case cases[] = {
      // The RAW says 270 clockwise while its JPEG says 1.
      {"raw 8 over jpeg 1", 8, 1, {kGreen, kWhite, kBlue, kRed}},
      // Without a usable RAW value the JPEG's own counts.
      {"jpeg 3 alone", std::nullopt, 3, {kWhite, kBlue, kRed, kGreen}},
      {"raw 0 falls back to jpeg 3", 0, 3, {kWhite, kBlue, kRed, kGreen}},
  };
  for (const Case& c : cases) {
    // The case name becomes the file name, spaces included. The exiftool command wraps the path in
    // single quotes, so a case name must not contain one.
    const fs::path jpeg = oriented_jpeg(c.name + ".jpg", 800, 600, c.embedded_orientation);
    const fs::path raw = file(c.name + ".ARW", testing::raw_like({testing::read_bytes(jpeg)}, c.raw_orientation));
    auto loaded = load_photo_image(raw, FileKind::Raw, 100);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
    EXPECT_EQ(testing::corners(*loaded), c.corners) << c.name;
    auto preview_image = open_photo_for_preview(raw, FileKind::Raw, 200, 85, 0.0f, 0);
    ASSERT_TRUE(preview_image) << c.name << ": " << preview_image.error().text();
    EXPECT_EQ(testing::corners(preview_image->image), c.corners) << c.name;
  }
}

TEST_F(PhotoDecode, CmykFallsBackToTheFullSizeDecode) {
  Image cmyk = testing::flat(800, 600, 4, 0);
  // The first and fourth samples are set to 255 and the middle two stay 0. The samples are
  // inverted, 255 meaning no ink, so this is full magenta and yellow without cyan or black, which
  // is red.
  for (std::size_t i = 0; i < cmyk.pixels.size(); i += 4) cmyk.pixels[i] = cmyk.pixels[i + 3] = 255;
  const fs::path path = file("cmyk.jpg", testing::jpeg_of(cmyk));
  auto image = load_photo_image(path, FileKind::Jpeg, 100);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 800u);  // 100 x 75 had the scaled decode taken it
  EXPECT_EQ(image->height, 600u);
  EXPECT_EQ(image->channels, 3);
  EXPECT_TRUE(testing::near(*image, 400, 300, testing::kRed));
}

TEST_F(PhotoDecode, LoadRefusesOtherKindsAndReportsUnreadableFiles) {
  const fs::path png = file("photo.png", testing::png_of(testing::quadrants(40, 30)));
  // The file is a readable PNG, so the refusal rests on the kind alone. Previews differ here:
  // open_photo_for_preview accepts FileKind::Image.
  for (FileKind kind : {FileKind::Image, FileKind::Unsupported, FileKind::Video}) {
    auto image = load_photo_image(png, kind, 100);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), AppError::msg("Unsupported format")) << to_text(kind);
  }
  // The system's own message has to survive in the error text, not just its kind.
  auto missing = load_photo_image(dir_ / "gone.jpg", FileKind::Jpeg, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos) << missing.error().text();

  fs::create_directory(dir_ / "folder.jpg");
  // A blocking open of a FIFO for reading waits until a writer appears, and there is none here.
  // The load has to notice that this is no regular file instead of waiting, or the test hangs.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.jpg").c_str(), 0600), 0);
  for (const char* name : {"folder.jpg", "fifo.jpg"}) {
    auto odd = load_photo_image(dir_ / name, FileKind::Jpeg, 100);
    ASSERT_FALSE(odd) << name;
    EXPECT_EQ(odd.error().kind(), ErrorKind::Io) << name;
  }

  // These bytes can be read but not decoded, so the kind is Image and not Io.
  auto garbage = load_photo_image(file("not.jpg", Bytes(1000, 0x42)), FileKind::Jpeg, 100);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), ErrorKind::Image);
}

// ---- open_photo_for_preview and encode_preview ----------------------------------------------------


ImageSize jpeg_size(const Bytes& jpeg) {
  auto header = read_jpeg_header(jpeg);
  EXPECT_TRUE(header);
  // An unreadable header has already failed the expectation above; the empty size avoids reading a
  // missing value and lets the caller's loop carry on.
  return header ? ImageSize{header->width, header->height} : ImageSize{};
}

TEST_F(PhotoDecode, PreviewIsFittedUprightTurnedAndStraightened) {
  const fs::path plain = file("plain.jpg", testing::jpeg_of(testing::quadrants(600, 400)));
  const fs::path six = oriented_jpeg("six.jpg", 600, 400, 6);
  struct Case {
    std::string name;
    fs::path path;
    std::uint32_t long_edge;
    float straighten;
    std::uint8_t turns;
    ImageSize size;
  };
  // Turns count modulo 4, so 5 acts as 1. The long edge limits the picture before straightening:
  // the expected size starts from the fitted 300 x 200, not from 600 x 400. It comes from
  // straightened_size itself, so that case checks the order of steps and not the formula.
  const Case cases[] = {
      {"fitted", plain, 300, 0.0f, 0, {300, 200}},
      {"never enlarged", plain, 8000, 0.0f, 0, {600, 400}},
      {"exactly fitting", plain, 600, 0.0f, 0, {600, 400}},
      {"upright", six, 300, 0.0f, 0, {200, 300}},
      {"a quarter turn", plain, 300, 0.0f, 1, {200, 300}},
      {"five turns act as one", plain, 300, 0.0f, 5, {200, 300}},
      {"orientation and a turn", six, 300, 0.0f, 1, {300, 200}},
      {"straightened", plain, 300, 10.0f, 0, straightened_size(300, 200, 10.0f)},
      {"below 0.05 degrees nothing happens", plain, 300, 0.04f, 0, {300, 200}},
      {"below -0.05 degrees nothing happens", plain, 300, -0.049f, 0, {300, 200}},
  };
  for (const Case& c : cases) {
    auto preview = open_photo_for_preview(c.path, FileKind::Jpeg, c.long_edge, 85, c.straighten, c.turns);
    ASSERT_TRUE(preview) << c.name << ": " << preview.error().text();
    EXPECT_EQ(size_of(preview->image), c.size) << c.name;
    // The encoded file is measured separately, since the returned image and its JPEG have to
    // describe the same picture.
    EXPECT_EQ(jpeg_size(preview->jpeg), c.size) << c.name;
  }
  // Straightening works on RGB; without it the decoder's layout is kept.
  const fs::path gray = file("gray.jpg", testing::jpeg_of(testing::flat(60, 40, 1, 50)));
  EXPECT_EQ(open_photo_for_preview(gray, FileKind::Jpeg, 60, 85, 0.0f, 0)->image.channels, 1);
  EXPECT_EQ(open_photo_for_preview(gray, FileKind::Jpeg, 60, 85, 2.0f, 0)->image.channels, 3);
  // Upright and turned: the 6-oriented picture turned once more is upside down.
  auto turned = open_photo_for_preview(six, FileKind::Jpeg, 300, 85, 0.0f, 1);
  ASSERT_TRUE(turned);
  // Orientation 6 and one more turn shift the corner list by two: white goes from index 2 to 0 and
  // red from 0 to 2.
  const auto c = testing::corners(turned->image);
  EXPECT_EQ(c[0], testing::kWhite);
  EXPECT_EQ(c[2], testing::kRed);
}

// A preview that shrinks is fitted while its JPEG is decoded, a few rows at a time; its pixels
// and its file are those of the whole frame decoded and then fitted.
TEST_F(PhotoDecode, PreviewFittedWhileDecodingIsTheWholeFramesPreview) {
  const auto photo = grainy_photo;
  const Bytes colour = testing::jpeg_of(photo(1003, 671, 3), 90);
  const Bytes gray = testing::jpeg_of(photo(481, 777, 1), 90);
  const Bytes progressive = testing::jpeg_of(photo(1003, 671, 3), 90, TJFLAG_PROGRESSIVE);
  struct Case {
    std::string name;
    Bytes file;
    FileKind kind;
    // The bytes the decoder should end up with: the file itself for a JPEG, the embedded picture
    // for a RAW. The reference starts from these, so it skips the search inside the RAW.
    Bytes jpeg;
    std::optional<std::uint8_t> orientation;
    std::uint32_t long_edge;
    float straighten;
    std::uint8_t turns;
  };
  // An edge of 1002 against a width of 1003 is the smallest possible shrink and still takes the
  // fitting path. The gray frame is portrait, so its limit applies to the height of 777.
  const Case cases[] = {
      {"colour", colour, FileKind::Jpeg, colour, std::nullopt, 300, 0.0f, 0},
      {"gray", gray, FileKind::Jpeg, gray, std::nullopt, 257, 0.0f, 0},
      {"progressive", progressive, FileKind::Jpeg, progressive, std::nullopt, 512, 0.0f, 0},
      {"one pixel smaller", colour, FileKind::Jpeg, colour, std::nullopt, 1002, 0.0f, 0},
      {"turned and straightened", colour, FileKind::Jpeg, colour, std::nullopt, 640, 3.5f, 1},
      {"embedded in a RAW, upright by the RAW's orientation", testing::raw_like({colour}, 6), FileKind::Raw, colour,
       6, 400, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file. It has no extension, so the kind argument alone says how
    // to read it.
    auto preview = open_photo_for_preview(file("photo", c.file), c.kind, c.long_edge, 85, c.straighten, c.turns);
    ASSERT_TRUE(preview) << preview.error().text();
    // The reference decodes the frame at full size, unlike load_photo_image, which may start from
    // a reduced scale. A preview of 300 fitted from a 502 x 336 decode would have other pixels and
    // fail here.
    auto frame = decode_image(c.jpeg, ImageFormat::Jpeg);
    ASSERT_TRUE(frame) << frame.error().text();
    // The frame's pixels are moved into the call, so `frame` must not be used afterwards. The
    // orientation is passed separately because for the RAW case it lives in the RAW's header, not
    // in the embedded JPEG.
    auto whole = encode_preview(std::move(*frame), c.orientation, c.long_edge, 85, c.straighten, c.turns);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(size_of(preview->image), size_of(whole->image));
    EXPECT_EQ(preview->image.channels, whole->image.channels);
    EXPECT_TRUE(preview->image.pixels == whole->image.pixels);
    EXPECT_TRUE(preview->jpeg == whole->jpeg);
  }
}

TEST_F(PhotoDecode, PreviewOfImageFilesGoesByContentAndIgnoresOrientation) {
  const Image picture = testing::quadrants(80, 60);
  const fs::path png_named_tif = file("scan.tif", testing::png_of(picture));
  const fs::path webp = file("p.webp", testing::webp_of(picture));
  const fs::path tiff = file("t.tiff", testing::tiff_of(picture, dir_ / "scratch.tif", ORIENTATION_RIGHTTOP));
  const fs::path jpeg_named_png = dir_ / "j.png";
  const fs::path turned_jpeg = file("j.jpg", testing::jpeg_of(picture));
  testing::set_orientation_with_exiftool(turned_jpeg, 6);
  // The orientation is written while the name still fits the content. After the rename, the
  // extension says PNG while the bytes are a JPEG asking for a turn.
  fs::rename(turned_jpeg, jpeg_named_png);
  for (const fs::path& path : {png_named_tif, webp, tiff, jpeg_named_png}) {
    auto preview = open_photo_for_preview(path, FileKind::Image, 40, 85, 0.0f, 0);
    ASSERT_TRUE(preview) << path << ": " << preview.error().text();
    // The TIFF and the JPEG both carry orientation 6. Had it been applied, 80 x 60 would have come
    // out as 30 x 40.
    EXPECT_EQ(size_of(preview->image), (ImageSize{40, 30})) << path;
    EXPECT_EQ(testing::corners(preview->image), testing::corners(picture)) << path;
  }
  auto unknown = open_photo_for_preview(file("x.png", Bytes(64, 'G')), FileKind::Image, 40, 85, 0.0f, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Image);
  for (FileKind kind : {FileKind::Unsupported, FileKind::Video}) {
    auto refused = open_photo_for_preview(png_named_tif, kind, 40, 85, 0.0f, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::msg("Unsupported format"));
  }
}

TEST_F(PhotoDecode, PreviewErrorsNameTheirKind) {
  auto missing = open_photo_for_preview(dir_ / "gone.jpg", FileKind::Jpeg, 100, 85, 0.0f, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // The data starts like a JPEG and stops inside its first segment, so reading succeeds and
  // decoding fails.
  auto broken = open_photo_for_preview(file("broken.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}), FileKind::Jpeg, 100,
                                       85, 0.0f, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Image);
}

TEST(EncodePreview, RefusesPixelsThatDoNotMatchTheirSize) {
  struct Case {
    std::string name;
    Image image;
  };
  // 10 x 10 x 3 needs 300 bytes, so 299 and 301 lie on either side. The other buffers agree with
  // the plain product of their sides and channels, so a length check alone would let them through.
  // In the last one, 2^31 x 2^31 x 4 is 2^64, which wraps to 0 in 64 bits and matches the empty
  // buffer.
  const Case cases[] = {
      {"too few bytes", Image{10, 10, 3, std::vector<std::uint8_t>(299)}},
      {"too many bytes", Image{10, 10, 3, std::vector<std::uint8_t>(301)}},
      {"no width", Image{0, 10, 3, {}}},
      {"five channels", Image{1, 1, 5, std::vector<std::uint8_t>(5)}},
      {"no channels", Image{1, 1, 0, {}}},
      {"sides whose product wraps", Image{0x80000000u, 0x80000000u, 4, {}}},
  };
  for (const Case& c : cases) {
    auto preview = encode_preview(c.image, std::nullopt, 100, 85, 0.0f, 0);
    ASSERT_FALSE(preview) << c.name;
    EXPECT_EQ(preview.error().kind(), ErrorKind::Image) << c.name;
  }
  // A well-formed image with two channels passes, which shows that the refusals above are not too
  // broad.
  auto fine = encode_preview(testing::flat(10, 10, 2, 9), 6, 5, 85, 0.0f, 0);
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(size_of(fine->image), (ImageSize{5, 5}));
}

// ---- Preview files ---------------------------------------------------------------------------------

TEST(PreviewFiles, PathIsFolderJobAndFileId) {
  // The id is written as a plain signed decimal, up to the largest 64-bit value, and a relative
  // folder stays relative.
  EXPECT_EQ(join_preview_path("/cache/previews", "job-7", 42), fs::path("/cache/previews/job-7/42.jpg"));
  EXPECT_EQ(join_preview_path("previews", "j", -3), fs::path("previews/j/-3.jpg"));
  EXPECT_EQ(join_preview_path("p", "j", 9223372036854775807), fs::path("p/j/9223372036854775807.jpg"));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The order of directory_iterator is unspecified, so the names are sorted before being compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PreviewFiles, SaveReplacesWholeFilesAndLeavesNothingBehindOnFailure) {
  TempDir dir;
  const fs::path target = dir / "7.jpg";
  ASSERT_TRUE(save_image(target, Bytes(5000, 1)));
  // The second save is much shorter than the first, so any bytes left over from the 5000 would
  // show in the comparison.
  ASSERT_TRUE(save_image(target, Bytes{1, 2, 3}));
  EXPECT_EQ(testing::read_bytes(target), (Bytes{1, 2, 3}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"7.jpg"});

  // No folders are created.
  auto no_folder = save_image(dir / "job" / "1.jpg", Bytes{1});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir / "job"));

  // A folder that cannot be written keeps the old preview whole and gains no stray file. Root
  // may write into any folder, so the save runs as a user who may not.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // The call above leaves group and others able to list and enter the folder, so the other user
  // can reach the target. With the owner's write bit gone too, creating or renaming entries needs
  // root's privilege.
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
  // The outcome comes back as text, so a failure for some other reason shows its message in the
  // comparison below.
  const std::string refused = testing::run_without_privilege([&] {
    auto saved = save_image(target, Bytes(100, 9));
    if (saved) return std::string("saved");
    return saved.error().kind() == ErrorKind::Io ? std::string("refused") : saved.error().text();
  });
  // Write permission returns before the checks, because the next step creates a folder here.
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(refused, "refused");
  EXPECT_EQ(testing::read_bytes(target), (Bytes{1, 2, 3}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"7.jpg"});
  // A target that is a folder cannot be replaced: the temporary file is removed again.
  fs::create_directory(dir / "8.jpg");
  auto onto_folder = save_image(dir / "8.jpg", Bytes(100, 9));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind(), ErrorKind::Io);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"7.jpg", "8.jpg"}));
}

// ---- Pairing ----------------------------------------------------------------------------------------

TEST(PairRawJpeg, MarksTheHalfTheChoiceSetsAside) {
  using K = FileKind;
  const std::vector<std::pair<std::string, std::optional<FileKind>>> files = {
      {"DCIM/IMG_0001.CR3", K::Raw},  {"dcim/img_0001.JPG", K::Jpeg},  // a pair across letter case
      {"DCIM/IMG_0002.CR3", K::Raw},                                   // alone
      {"DCIM/IMG_0003.CR3", K::Raw},  {"DCIM/IMG_0003.MP4", K::Video}, // not a pair
      {"A/IMG_0004.NEF", K::Raw},     {"B/IMG_0004.JPG", K::Jpeg},     // different folders
      {"C/IMG_0005.ARW", K::Raw},     {"C/IMG_0005.jpg", K::Jpeg},     {"C/IMG_0005.xmp", std::nullopt},
      {"C/IMG_0005.JPEG", K::Jpeg},  // a second JPEG of the same shot
  };
  // True marks a file to be set aside, despite the vectors' names: with JPEG preferred, the RAWs
  // at indices 0 and 7 are marked. With RAW preferred, both JPEGs of IMG_0005 are marked, at 8 and
  // 10. The .xmp file, which has no kind, is left alone in either mode.
  const std::vector<bool> keep_jpeg = {true, false, false, false, false, false, false, true, false, false, false};
  const std::vector<bool> keep_raw = {false, true, false, false, false, false, false, false, true, false, true};
  EXPECT_EQ(pair_raw_jpeg(files, PairMode::Jpeg), keep_jpeg);
  EXPECT_EQ(pair_raw_jpeg(files, PairMode::Raw), keep_raw);
  // The result has one flag per input, in input order, even when nothing is set aside.
  EXPECT_EQ(pair_raw_jpeg(files, PairMode::Both), std::vector<bool>(files.size(), false));
  EXPECT_TRUE(pair_raw_jpeg({}, PairMode::Jpeg).empty());
}

}  // namespace
}  // namespace tarnwick
