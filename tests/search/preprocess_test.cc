#include "search/preprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "media/image_codecs.h"
#include "media/image_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/files.h"

namespace tarnwick {
namespace {

using tarnwick::testing::read_bytes;

namespace fs = std::filesystem;

// An RGB picture whose every value says where it came from, so a value found in a buffer
// names its pixel and channel.
Image marked(std::uint32_t width, std::uint32_t height) {
  Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < 3; ++c) image.pixels[(std::size_t{y} * width + x) * 3 + c] = (x * 7 + y * 13 + c * 101) % 256;
    }
  }
  return image;
}

void write_jpeg(const fs::path& path, const Image& image) {
  auto jpeg = encode_jpeg(image, 90);
  ASSERT_TRUE(jpeg.has_value());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
}

TEST(SearchPreprocess, ModelSizeFollowsTheBudgetAndTheGrid) {
  struct Case {
    std::uint32_t width, height;
    ImageSize want;
  };
  const Case cases[] = {
      {1500, 1000, {672, 432}},  // 1134 patches, 126 image tokens
      {1024, 1024, {528, 528}},
      {300, 200, {672, 432}},    // enlarged like a large photo of the same shape
      {2000, 10, {6720, 48}},    // far wider than high: a strip of 140 blocks
      {10, 2000, {48, 6720}},    // far higher than wide
      {1, 1, {528, 528}},
      {20000, 10, {6720, 48}},   // a strip never grows past 140 blocks
      {100, 1, {5664, 48}},      // one block high by rounding down, not by the strip rule
  };
  for (const Case& c : cases) {
    const ImageSize got = model_image_size(c.width, c.height);
    EXPECT_EQ(got, c.want) << c.width << " x " << c.height << " gave " << got.width << " x " << got.height;
    EXPECT_LE(std::uint64_t{got.width} * got.height, kModelPixelBudget);
  }
}

TEST(SearchPreprocess, ThumbnailFitsTheBoxEnlargingSmallPhotos) {
  struct Case {
    std::uint32_t width, height;
    ImageSize want;
  };
  const Case cases[] = {
      {1500, 1000, {360, 240}}, {300, 200, {360, 240}}, {1000, 1500, {240, 360}},
      {6000, 4000, {360, 240}}, {2000, 10, {360, 2}},   {5000, 1, {360, 1}},  // never below one pixel
      {7, 3, {360, 154}},  // 154.29 rounds down
      {720, 3, {360, 2}},  // 1.5 rounds away from zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_thumbnail_size(c.width, c.height), c.want) << c.width << " x " << c.height;
  }
}

// The model image is made with the Catmull-Rom cubic k (B = 0, C = 1/2):
//   k(x) = (9|x|^3 - 15|x|^2 + 6) / 6             for |x| < 1
//   k(x) = (-3|x|^3 + 15|x|^2 - 24|x| + 12) / 6   for 1 <= |x| < 2
// so k(0.25) = 5.203125 / 6 = 0.8671875, k(0.75) = 1.359375 / 6 = 0.2265625 and
// k(1.25) = -0.421875 / 6 = -0.0703125.
TEST(SearchPreprocess, CatmullRomMatchesTheKernelWorkedByHand) {
  // Enlarging the row [0, 100] to 4 pixels: ratio 0.5, scale 1, centres 0.25, 0.75, 1.25, 1.75.
  //   t=0: weights k(0.25), k(1.25) = 0.8671875, -0.0703125 (sum 0.796875):
  //        100 * -0.0703125 / 0.796875 = -8.82, clamped to 0
  //   t=1: weights k(0.25), k(0.75) (sum 1.09375): 100 * 0.2265625 / 1.09375 = 20.71 -> 21
  //   t=2: the mirror of t=1: 100 * 0.8671875 / 1.09375 = 79.29 -> 79
  //   t=3: 100 * 0.8671875 / 0.796875 = 108.82 -> 109 (the cubic overshoots past the edge value)
  const Image row{2, 1, 1, {0, 100}};
  EXPECT_EQ(resize_catmull_rom(row, {4, 1}).pixels, (std::vector<std::uint8_t>{0, 21, 79, 109}));
  // The vertical pass uses the same weights down a column.
  const Image column{1, 2, 1, {0, 100}};
  EXPECT_EQ(resize_catmull_rom(column, {1, 4}).pixels, (std::vector<std::uint8_t>{0, 21, 79, 109}));

  // Shrinking [0, 0, 255, 255] to 2 pixels: ratio 2, scale 2, so the kernel is stretched to
  // k((i - c + 0.5) / 2) over all four pixels. t=0: c = 1, arguments -0.25, 0.25, 0.75, 1.25,
  // weights 0.8671875, 0.8671875, 0.2265625, -0.0703125 (sum 1.890625):
  //   255 * (0.2265625 - 0.0703125) / 1.890625 = 21.07 -> 21
  //   t=1 by symmetry: 255 * (2 * 0.8671875) / 1.890625 = 233.93 -> 234
  const Image step{4, 1, 1, {0, 0, 255, 255}};
  EXPECT_EQ(resize_catmull_rom(step, {2, 1}).pixels, (std::vector<std::uint8_t>{21, 234}));

  // Both passes at once on RGB: each channel on its own, the row pass after the column pass.
  const Image square{2, 2, 3, {0, 0, 0, 100, 100, 100, 0, 0, 0, 100, 100, 100}};
  const Image wide = resize_catmull_rom(square, {4, 4});
  for (std::uint32_t y = 0; y < 4; ++y) {
    const std::vector<std::uint8_t> line(wide.pixels.begin() + y * 12, wide.pixels.begin() + (y + 1) * 12);
    EXPECT_EQ(line, (std::vector<std::uint8_t>{0, 0, 0, 21, 21, 21, 79, 79, 79, 109, 109, 109})) << "row " << y;
  }
}

TEST(SearchPreprocess, PatchesRunRowByRowWithRgbValuesScaledToOne) {
  // 3 patch columns and 2 patch rows: patch 4 is grid column 1, row 1.
  const Image image = marked(48, 32);
  const PatchBuffers patches = cut_patches(image);
  ASSERT_EQ(patches.pixels.size(), 1260u * 768u);
  ASSERT_EQ(patches.positions.size(), 1260u * 2u);
  EXPECT_EQ(patches.count, 6u);
  for (std::size_t p = 0; p < 6; ++p) {
    const std::uint32_t column = p % 3;
    const std::uint32_t row = p / 3;
    EXPECT_EQ(patches.positions[p * 2], column) << "patch " << p;
    EXPECT_EQ(patches.positions[p * 2 + 1], row) << "patch " << p;
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) {
        for (std::uint32_t c = 0; c < 3; ++c) {
          const std::uint8_t v = image.pixels[((row * 16 + y) * 48 + column * 16 + x) * 3 + c];
          ASSERT_EQ(patches.pixels[p * 768 + (y * 16 + x) * 3 + c], static_cast<float>(v) / 255.0f)
              << "patch " << p << " pixel " << x << "," << y << " channel " << c;
        }
      }
    }
  }
  for (std::size_t p = 6; p < 1260; ++p) {
    ASSERT_EQ(patches.positions[p * 2], -1) << p;
    ASSERT_EQ(patches.positions[p * 2 + 1], -1) << p;
  }
  for (std::size_t i = 6 * 768; i < patches.pixels.size(); ++i) ASSERT_EQ(patches.pixels[i], 0.0f) << i;
  // Red of the first pixel, then blue of the last pixel of the last patch.
  EXPECT_EQ(patches.pixels[0], 0.0f);
  EXPECT_EQ(patches.pixels[5 * 768 + 767], static_cast<float>((47 * 7 + 31 * 13 + 202) % 256) / 255.0f);
}

TEST(SearchPreprocess, AModelSizedImageIsUsedUnchangedAndFillsOnlyItsPatches) {
  const Image image = marked(528, 528);
  const Image model = model_image(image);
  EXPECT_EQ(model.pixels, image.pixels);
  const PatchBuffers patches = cut_patches(model);
  EXPECT_EQ(patches.count, 1089u);
  EXPECT_EQ(patches.positions[1088 * 2], 32);
  EXPECT_EQ(patches.positions[1088 * 2 + 1], 32);
  EXPECT_EQ(patches.positions[1089 * 2], -1);
  EXPECT_EQ(patches.positions[1259 * 2 + 1], -1);
  EXPECT_EQ(patches.pixels[1089 * 768], 0.0f);
}

TEST(SearchPreprocess, AStripFillsEveryPatch) {
  const Image model = model_image(marked(2000, 10));
  ASSERT_EQ(model.width, 6720u);
  ASSERT_EQ(model.height, 48u);
  const PatchBuffers patches = cut_patches(model);
  EXPECT_EQ(patches.count, 1260u);
  EXPECT_EQ(patches.positions[1259 * 2], 419);
  EXPECT_EQ(patches.positions[1259 * 2 + 1], 2);
}

TEST(SearchPreprocess, TokenIdsWrapOneIdPerImageToken) {
  EXPECT_EQ(image_token_ids(2), (std::vector<std::int64_t>{2, 255999, 258880, 258880, 258882, 1}));
  const auto ids = image_token_ids(126);
  EXPECT_EQ(ids.size(), 130u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 258880), 126);
}

TEST(SearchPreprocess, AreaAveragingTakesTheMeanOfCoveredPixels) {
  // 4 x 2 gray to 2 x 1: each output pixel is the mean of a 2 x 2 block.
  const Image gray{4, 2, 1, {0, 10, 100, 200, 20, 30, 50, 51}};
  EXPECT_EQ(resize_area_average(gray, {2, 1}).pixels, (std::vector<std::uint8_t>{15, 100}));
  // 3 to 2: the middle pixel is split between both outputs; 1.5 source pixels each.
  //   (30 + 0.5 * 90) / 1.5 = 50, (0.5 * 90 + 150) / 1.5 = 130
  const Image three{3, 1, 1, {30, 90, 150}};
  EXPECT_EQ(resize_area_average(three, {2, 1}).pixels, (std::vector<std::uint8_t>{50, 130}));
  // Enlarging repeats pixels.
  const Image two{2, 1, 1, {40, 80}};
  EXPECT_EQ(resize_area_average(two, {4, 1}).pixels, (std::vector<std::uint8_t>{40, 40, 80, 80}));
}

// Records what the encoder was given and answers features of a chosen shape.
class FakeEncoder : public VisionEncoder {
 public:
  std::optional<std::vector<std::int64_t>> shape;  // none: the tokens the patches make, by 512
  std::optional<std::string> failure;
  std::vector<float> pixels;
  std::vector<std::int64_t> positions;
  int runs = 0;

  std::expected<ImageFeatures, std::string> run(std::span<const float> p, std::span<const std::int64_t> pos) override {
    ++runs;
    pixels.assign(p.begin(), p.end());
    positions.assign(pos.begin(), pos.end());
    if (failure) return std::unexpected(*failure);
    std::int64_t filled = 0;
    while (filled < 1260 && pos[filled * 2] >= 0) ++filled;
    ImageFeatures out;
    out.shape = shape.value_or(std::vector<std::int64_t>{filled / 9, 512});
    std::int64_t n = 1;
    for (auto d : out.shape) n *= d;
    out.values.assign(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0.5f);
    return out;
  }
};

TEST(SearchPreprocess, APhotoBecomesThumbnailPatchesAndTokenIds) {
  testing::TempDir dir;
  write_jpeg(dir / "first dance.JPG", marked(1500, 1000));
  std::ofstream(dir / "1.jpg") << "an older thumbnail";
  FakeEncoder encoder;
  auto prepared = prepare_photo(encoder, dir / "first dance.JPG", dir / "1.jpg");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();

  auto thumb = decode_image(read_bytes(dir / "1.jpg"), ImageFormat::Jpeg);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->width, 360u);
  EXPECT_EQ(thumb->height, 240u);

  ASSERT_EQ(encoder.runs, 1);
  ASSERT_EQ(encoder.positions.size(), 2520u);
  // 672 x 432: 42 x 27 patches; the last filled one sits at (41, 26).
  EXPECT_EQ(encoder.positions[1133 * 2], 41);
  EXPECT_EQ(encoder.positions[1133 * 2 + 1], 26);
  EXPECT_EQ(encoder.positions[1134 * 2], -1);
  EXPECT_EQ(encoder.pixels.size(), 1260u * 768u);
  EXPECT_EQ(prepared->features.shape, (std::vector<std::int64_t>{126, 512}));
  EXPECT_EQ(prepared->token_ids.size(), 130u);
  EXPECT_EQ(prepared->token_ids[2], 258880);
  EXPECT_EQ(prepared->token_ids[128], 258882);
}

// A RAW file gives its largest embedded preview, turned upright by the RAW's own orientation, and
// the portrait's sides swap everywhere after it.
TEST(SearchPreprocess, ARawPhotoIsPreparedFromItsLargestPreviewUpright) {
  testing::TempDir dir;
  testing::write_bytes(dir / "DSC_0042.NEF",
                       testing::raw_like({testing::jpeg_of(marked(160, 120)), testing::jpeg_of(marked(1500, 1000))}, 6));
  FakeEncoder encoder;
  auto prepared = prepare_photo(encoder, dir / "DSC_0042.NEF", dir / "select-7.jpg");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  auto thumb = decode_image(read_bytes(dir / "select-7.jpg"), ImageFormat::Jpeg);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->width, 240u);
  EXPECT_EQ(thumb->height, 360u);
  // 432 x 672: 27 columns and 42 rows of patches.
  EXPECT_EQ(encoder.positions[1133 * 2], 26);
  EXPECT_EQ(encoder.positions[1133 * 2 + 1], 41);
  EXPECT_EQ(prepared->token_ids.size(), 130u);
}

TEST(SearchPreprocess, FeaturesOfTheWrongShapeAreRefusedAfterTheThumbnailIsWritten) {
  testing::TempDir dir;
  write_jpeg(dir / "a.jpg", marked(96, 96));  // 96 x 96 -> 528 x 528: 121 image tokens
  const std::vector<std::int64_t> shapes[] = {{121, 768}, {121}, {120, 512}, {0, 512}, {}};
  for (const auto& shape : shapes) {
    fs::remove(dir / "t.jpg");
    FakeEncoder encoder;
    encoder.shape = shape;
    auto prepared = prepare_photo(encoder, dir / "a.jpg", dir / "t.jpg");
    ASSERT_FALSE(prepared.has_value()) << shape.size();
    EXPECT_EQ(prepared.error(), AppError::msg("Photo analysis returned no features"));
    EXPECT_TRUE(fs::exists(dir / "t.jpg"));
  }
  FakeEncoder broken;
  broken.failure = "Invalid input name: pixel_values";
  auto prepared = prepare_photo(broken, dir / "a.jpg", dir / "t.jpg");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().text(), "Photo analysis failed: Invalid input name: pixel_values");
}

TEST(SearchPreprocess, OnlyJpegAndRawPhotosAreTaken) {
  testing::TempDir dir;
  for (const char* name : {"a.png", "a.tiff", "a.heic", "a.mp4", "README", "a.txt"}) {
    write_jpeg(dir / name, marked(64, 64));
    FakeEncoder encoder;
    auto prepared = prepare_photo(encoder, dir / name, dir / "t.jpg");
    ASSERT_FALSE(prepared.has_value()) << name;
    EXPECT_EQ(prepared.error(), AppError::msg("Not a supported photo")) << name;
    EXPECT_FALSE(fs::exists(dir / "t.jpg")) << name;
    EXPECT_EQ(encoder.runs, 0);
  }
  // A JPEG name over bytes that are no JPEG: the decoder's error, and no thumbnail.
  std::ofstream(dir / "b.jpg") << "not a photo";
  FakeEncoder encoder;
  auto prepared = prepare_photo(encoder, dir / "b.jpg", dir / "t.jpg");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), ErrorKind::Image);
  EXPECT_FALSE(fs::exists(dir / "t.jpg"));
}

// A write cut short by the file size limit (which even root cannot pass) must not leave a torn
// thumbnail: the old one stays whole and no temporary file is left behind.
TEST(SearchPreprocess, AFailedThumbnailWriteLeavesNothingUnderTheFinalName) {
  testing::TempDir dir;
  const Image decoded = marked(300, 200);
  std::ofstream(dir / "old.jpg") << "the old thumbnail";

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto fresh = write_search_thumbnail(decoded, dir / "new.jpg");
  auto replaced = write_search_thumbnail(decoded, dir / "old.jpg");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().kind(), ErrorKind::Io);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir / "new.jpg"));
  const auto old = read_bytes(dir / "old.jpg");
  EXPECT_EQ(std::string(old.begin(), old.end()), "the old thumbnail");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"old.jpg"});

  // Without the limit the same call replaces the file.
  ASSERT_TRUE(write_search_thumbnail(decoded, dir / "old.jpg").has_value());
  auto thumb = decode_image(read_bytes(dir / "old.jpg"), ImageFormat::Jpeg);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(thumb->width, 360u);
  EXPECT_EQ(thumb->height, 240u);
}

}  // namespace
}  // namespace tarnwick
