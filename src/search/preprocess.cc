/*
 * Takes one photo from its file to encoder features plus token ids. The decoded image feeds two
 * separate resizes: an area-averaged JPEG thumbnail, written first, and a Catmull-Rom model image
 * on a 48-pixel grid. The model image is cut into a fixed-length patch buffer, which the caller's
 * encoder reads. The filled patch count then ties the steps together: divided by 9 it gives the
 * number of feature rows demanded of the encoder and the number of image tokens in the id list.
 * Expected failures travel back as Result errors, while a wrongly shaped model image throws.
 */
#include "search/preprocess.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "capture/file_kind.h"
#include "media/image_codecs.h"
#include "media/photo_decode.h"
#include "util/atomic_file.h"

namespace tarnwick {
namespace {

constexpr std::int64_t kBeginOfText = 2;
constexpr std::int64_t kStartOfImage = 255999;
constexpr std::int64_t kImageToken = 258880;
constexpr std::int64_t kEndOfImage = 258882;
constexpr std::int64_t kEndOfText = 1;

// Area weights along one axis: for each target index, the source indices it covers from `first`
// on and how much of each lies inside, divided by the target pixel's length so they sum to 1.
struct AreaTaps {
  // Both vectors are indexed by target position; weights[t][i] belongs to source index first[t] +
  // i.
  std::vector<std::uint32_t> first;
  std::vector<std::vector<float>> weights;
};

// Shrinking 5 to 2 gives a step of 2.5: target 0 takes sources 0 to 2 with weights 0.4, 0.4, 0.2,
// and target 1 takes sources 2 to 4 with 0.2, 0.4, 0.4. Source 2 is split between them.
AreaTaps area_taps(std::uint32_t source, std::uint32_t target) {
  AreaTaps taps;
  taps.first.resize(target);
  taps.weights.resize(target);
  const double step = static_cast<double>(source) / target;
  for (std::uint32_t t = 0; t < target; ++t) {
    const double from = t * step;
    // The cap stops a rounded-up product from reaching past the last source pixel.
    const double to = std::min<double>((t + 1) * step, source);
    const auto first = static_cast<std::uint32_t>(std::floor(from));
    const auto end = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(to)), source);
    taps.first[t] = first;
    // At least one weight is stored for each target, even if rounding leaves `end` at `first`.
    for (std::uint32_t i = first; i < std::max(end, first + 1); ++i) {
      const double inside = std::min<double>(i + 1, to) - std::max<double>(i, from);
      taps.weights[t].push_back(static_cast<float>(std::max(inside, 0.0) / (to - from)));
    }
  }
  return taps;
}

}  // namespace

ImageSize search_thumbnail_size(std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  // The tighter side sets the scale: 768 x 512 takes 360 / 768 and becomes 360 x 240.
  const double ratio = std::min(static_cast<double>(kSearchThumbnailBox) / width,
                                static_cast<double>(kSearchThumbnailBox) / height);
  auto side = [ratio](std::uint32_t length) {
    // A 10000 x 5 image scales its height to 0.18, which rounds to 0 and is raised to 1.
    return static_cast<std::uint32_t>(std::max<long long>(std::llround(length * ratio), 1));
  };
  return {side(width), side(height)};
}

ImageSize model_image_size(std::uint32_t width, std::uint32_t height) {
  // The sides are widened to 64 bits so that their product cannot overflow.
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  // Scaling both sides by `s` would meet the pixel budget exactly; rounding down to the grid then
  // keeps the area within it. 4000 x 3000 scales to about 655.8 x 491.8, which is 13 x 10 blocks,
  // or 624 x 480.
  const double s = std::sqrt(static_cast<double>(kModelPixelBudget) / static_cast<double>(w * h));
  const std::uint64_t grid = kModelSizeGrid;
  auto blocks = [s](std::uint64_t length) { return static_cast<std::uint64_t>(std::floor(length * s / kModelSizeGrid)); };
  std::uint64_t out_w = 0;
  std::uint64_t out_h = blocks(h) * grid;
  if (out_h == 0) {
    // Far wider than high: one block high, as long as the budget lets a strip be.
    out_w = std::min<std::uint64_t>(w / h * grid, kModelStripLongestSide);
    out_h = grid;
  } else {
    out_w = blocks(w) * grid;
    if (out_w == 0) {
      // The height computed above must be replaced, not kept: 10 x 2000 gives 167 blocks, and with
      // the width raised to 48 that makes 501 x 3 = 1503 patches, which cut_patches rejects.
      // Capped at 6720 it is 420 x 3 = 1260.
      out_h = std::min<std::uint64_t>(h / w * grid, kModelStripLongestSide);
      out_w = grid;
    }
  }
  out_w = std::max(out_w, grid);
  out_h = std::max(out_h, grid);
  return {static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h)};
}

// Works in two passes, across and then down, because the area weights of the two axes multiply.
// The intermediate values stay unrounded floats, so rounding happens once, at the end.
Image resize_area_average(const Image& image, ImageSize size) {
  const std::uint32_t width = std::max<std::uint32_t>(size.width, 1);
  const std::uint32_t height = std::max<std::uint32_t>(size.height, 1);
  const std::uint8_t channels = image.channels;
  const AreaTaps across = area_taps(image.width, width);
  const AreaTaps down = area_taps(image.height, height);
  // Horizontal pass first: it shrinks every source row once, and the vertical pass then reads
  // only the narrow rows.
  std::vector<float> narrow(std::size_t{width} * image.height * channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.pixels[std::size_t{y} * image.width * channels];
    float* out = &narrow[std::size_t{y} * width * channels];
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::vector<float>& w = across.weights[x];
      for (std::uint8_t c = 0; c < channels; ++c) {
        float acc = 0.0f;
        for (std::size_t t = 0; t < w.size(); ++t) acc += w[t] * row[(across.first[x] + t) * channels + c];
        out[std::size_t{x} * channels + c] = acc;
      }
    }
  }
  Image result{width, height, channels, std::vector<std::uint8_t>(std::size_t{width} * height * channels)};
  const std::size_t stride = std::size_t{width} * channels;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::vector<float>& w = down.weights[y];
    std::uint8_t* out = &result.pixels[y * stride];
    for (std::size_t i = 0; i < stride; ++i) {
      float acc = 0.0f;
      for (std::size_t t = 0; t < w.size(); ++t) acc += w[t] * narrow[(down.first[y] + t) * stride + i];
      // The weights are rounded floats, so a sum may stray slightly; the clamp keeps the value in
      // a byte's range before the cast.
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
  return result;
}

Result<void> write_search_thumbnail(const Image& decoded, const std::filesystem::path& path) {
  // Resizing comes before the RGB conversion, so only the thumbnail's pixels are converted.
  const Image thumbnail = to_rgb8(resize_area_average(decoded, search_thumbnail_size(decoded.width, decoded.height)));
  auto jpeg = encode_jpeg(thumbnail, kSearchThumbnailQuality);
  if (!jpeg) return fail(AppError::image(jpeg.error().text()));
  auto written = save_image(path, std::move(*jpeg));
  if (!written) return fail(AppError::io(written.error().text()));
  return {};
}

Image model_image(const Image& decoded) {
  const ImageSize size = model_image_size(decoded.width, decoded.height);
  // An image already at the model size skips the filter and is only converted to RGB.
  if (size == ImageSize{decoded.width, decoded.height}) return to_rgb8(decoded);
  return to_rgb8(resize_catmull_rom(decoded, size));
}

PatchBuffers cut_patches(const Image& rgb) {
  const std::uint32_t columns = rgb.width / kPatchSide;
  const std::uint32_t rows = rgb.height / kPatchSide;
  // These checks keep the loops below inside both buffers: the pixel count bounds the reads, and
  // the patch limit bounds the writes.
  if (rgb.channels != 3 || rgb.width % kPatchSide != 0 || rgb.height % kPatchSide != 0 ||
      std::size_t{columns} * rows > kPatchesPerImage || rgb.pixels.size() != std::size_t{rgb.width} * rgb.height * 3) {
    throw std::invalid_argument(fmt::format("cut_patches: {} x {} x {} is no model image", rgb.width, rgb.height,
                                            static_cast<int>(rgb.channels)));
  }
  PatchBuffers out;
  out.pixels.assign(kPatchesPerImage * kPatchValues, 0.0f);
  out.positions.assign(kPatchesPerImage * 2, -1);
  out.count = std::size_t{columns} * rows;
  const std::size_t stride = std::size_t{rgb.width} * 3;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      // With 42 columns, the patch at row 1, column 2 is number 44.
      const std::size_t p = std::size_t{r} * columns + c;
      float* dst = &out.pixels[p * kPatchValues];
      for (std::uint32_t y = 0; y < kPatchSide; ++y) {
        // `src` is the start of pixel row `y` within this patch, while `dst` simply runs on, so a
        // patch's 16 rows of 48 values end up next to each other.
        const std::uint8_t* src = &rgb.pixels[(std::size_t{r} * kPatchSide + y) * stride + std::size_t{c} * kPatchSide * 3];
        for (std::size_t i = 0; i < kPatchSide * 3; ++i) *dst++ = static_cast<float>(src[i]) / 255.0f;
      }
      out.positions[p * 2] = c;
      out.positions[p * 2 + 1] = r;
    }
  }
  return out;
}

Result<ImageFeatures> encode_patches(VisionEncoder& encoder, const PatchBuffers& patches) {
  auto features = encoder.run(patches.pixels, patches.positions);
  if (!features) return fail(AppError::msg(fmt::format("Photo analysis failed: {}", features.error())));
  // One image token stands for 3 x 3 patches: 672 x 432 has 42 x 27 = 1134 patches and so 126
  // tokens.
  const auto tokens = static_cast<std::int64_t>(patches.count / 9);
  const auto& shape = features->shape;
  // The dimension count is tested first because the later tests index into the shape. An image
  // with fewer than 9 patches has no tokens and fails here too.
  if (shape.size() < 2 || shape[0] != tokens || tokens == 0 || shape[1] != kImageFeatureWidth) {
    return fail(AppError::msg("Photo analysis returned no features"));
  }
  return std::move(*features);
}

std::vector<std::int64_t> image_token_ids(std::size_t image_tokens) {
  std::vector<std::int64_t> ids;
  // The extra 4 are the two ids before the image tokens and the two after.
  ids.reserve(image_tokens + 4);
  ids.push_back(kBeginOfText);
  ids.push_back(kStartOfImage);
  ids.insert(ids.end(), image_tokens, kImageToken);
  ids.push_back(kEndOfImage);
  ids.push_back(kEndOfText);
  return ids;
}

Result<PreparedPhoto> prepare_photo(VisionEncoder& encoder, const std::filesystem::path& photo,
                                    const std::filesystem::path& thumbnail) {
  const auto kind = file_kind_for_path(photo.string());
  // A path with no recognised kind differs from both values and is turned away here, so `*kind`
  // below has a value.
  if (kind != FileKind::Jpeg && kind != FileKind::Raw) return fail(AppError::msg("Not a supported photo"));
  auto decoded = load_photo_image(photo, *kind, kSearchDecodeLongEdge);
  if (!decoded) return fail(std::move(decoded.error()));
  // A failed thumbnail write ends the preparation before the encoder runs.
  if (auto written = write_search_thumbnail(*decoded, thumbnail); !written) return fail(std::move(written.error()));

  PatchBuffers patches = cut_patches(model_image(*decoded));
  decoded->pixels = {};  // the decoded frame is not needed past this point
  auto features = encode_patches(encoder, patches);
  if (!features) return fail(std::move(features.error()));
  PreparedPhoto prepared;
  // Uses the same division that encode_patches checked the first dimension against, so each
  // feature row has one image token id.
  prepared.token_ids = image_token_ids(patches.count / 9);
  prepared.features = std::move(*features);
  return prepared;
}

}  // namespace tarnwick
