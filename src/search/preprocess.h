// Turning one photo into what the search model's vision encoder reads: the photo's search
// thumbnail, the model image cut into 16 x 16 patches, the encoder's image features and the token
// ids that wrap them for the text model. Vectors made at different times and query vectors are
// compared with each other, so every size, order and scale here is fixed: changing any of them
// makes every stored vector stale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "media/image.h"
#include "media/resample.h"
#include "util/error.h"

namespace tarnwick {

// The long edge a photo is decoded for; the decoder stops at the coarsest JPEG scale reaching it,
// so the decoded image is often larger and is used as it comes.
inline constexpr std::int32_t kSearchDecodeLongEdge = 768;
inline constexpr std::uint32_t kSearchThumbnailBox = 360;
inline constexpr std::uint8_t kSearchThumbnailQuality = 78;

inline constexpr std::uint64_t kModelPixelBudget = 322560;  // 1260 patches
inline constexpr std::uint32_t kModelSizeGrid = 48;         // one image token: 3 x 3 patches
inline constexpr std::uint32_t kModelStripLongestSide = 6720;
inline constexpr std::uint32_t kPatchSide = 16;
inline constexpr std::size_t kPatchValues = kPatchSide * kPatchSide * 3;  // 768
inline constexpr std::size_t kPatchesPerImage = 1260;
inline constexpr std::int64_t kImageFeatureWidth = 512;

// The thumbnail's size: the decoded image fitted into the 360 x 360 box with its aspect ratio
// kept, each side rounded (halves away from zero) and at least 1. Smaller images are enlarged.
ImageSize search_thumbnail_size(std::uint32_t width, std::uint32_t height);

// The size the vision encoder sees: both sides multiples of 48, at most 322,560 pixels in all,
// each side rounded down on its own; strips one block high or wide grow along their long side up
// to 6720. Sides of 0 count as 1. 1500 x 1000 gives 672 x 432; 2000 x 10 gives 6720 x 48.
ImageSize model_image_size(std::uint32_t width, std::uint32_t height);

// Resizes by area averaging: each output pixel is the mean of the source area it covers, each
// source pixel weighted by how much of it lies inside. Enlarging repeats pixels, blending only
// where an output pixel straddles two. Keeps the channel count.
Image resize_area_average(const Image& image, ImageSize size);

// Encodes the thumbnail of the decoded image (8-bit RGB, quality 78) and writes it to `path`
// through a temporary name and a rename, replacing any file there. An encoding failure is an
// Image error, a write failure an Io error; either way nothing new or torn is left under `path`.
Result<void> write_search_thumbnail(const Image& decoded, const std::filesystem::path& path);

// The decoded image resampled to model_image_size with the Catmull-Rom filter (unchanged when it
// already has that size), as 8-bit RGB.
Image model_image(const Image& decoded);

// The vision encoder's two inputs, always the fixed length of 1260 patches. Patch p (row by row
// from the top, left to right) holds its 16 pixel rows top to bottom, each pixel's red, green and
// blue as value / 255, at pixels[p * 768 ...]; positions[2p] is its grid column and
// positions[2p + 1] its grid row. Patches from `count` on stay 0 with positions (-1, -1).
struct PatchBuffers {
  std::vector<float> pixels;
  std::vector<std::int64_t> positions;
  std::size_t count = 0;  // patches the image filled
};

// Cuts an 8-bit RGB image whose sides are multiples of 16 and which has at most 1260 patches
// (every model_image qualifies). Any other image is a programming error and throws
// std::invalid_argument.
PatchBuffers cut_patches(const Image& rgb);

// What the vision encoder returns for one photo: [T, 512] for a photo of T image tokens, values
// in row-major order.
struct ImageFeatures {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// The vision encoder as photo preparation uses it. The search model's loader fills it with an
// ONNX Runtime session: run() feeds "pixel_values" [1, 1260, 768] (32-bit floats) and
// "pixel_position_ids" [1, 1260, 2] (64-bit integers), reads "image_features" as 32-bit floats,
// and holds the session's lock only for the run and the copy of its output. A failure to build
// an input, to run, or to read the output as floats comes back as the runtime's own text.
// Safe from several threads when the implementation says so.
class VisionEncoder {
 public:
  virtual ~VisionEncoder() = default;
  virtual std::expected<ImageFeatures, std::string> run(std::span<const float> pixels,
                                                        std::span<const std::int64_t> positions) = 0;
};

// Runs the encoder on the patches and accepts its features only when they have at least two
// dimensions, the first the image token count count / 9 (not 0) and the second 512. Fails with
// "Photo analysis failed: {runtime's text}" or "Photo analysis returned no features".
Result<ImageFeatures> encode_patches(VisionEncoder& encoder, const PatchBuffers& patches);

// The ids that wrap T image tokens for the text model: 2, 255999, T times 258880, 258882, 1.
std::vector<std::int64_t> image_token_ids(std::size_t image_tokens);

// A photo ready for the text model: its image features and the ids around them.
struct PreparedPhoto {
  ImageFeatures features;
  std::vector<std::int64_t> token_ids;
};

// Everything of a photo's embedding up to the text model: checks the kind ("jpeg" and "raw" only,
// else "Not a supported photo" and no thumbnail), decodes it for a 768-pixel long edge (the
// loader's error passes unchanged), writes the thumbnail, then resamples, cuts patches and runs
// the encoder. A thumbnail already written stays when a later step fails. Touches neither
// search.db nor any status; may run on any thread, and takes no lock itself.
Result<PreparedPhoto> prepare_photo(VisionEncoder& encoder, const std::filesystem::path& photo,
                                    const std::filesystem::path& thumbnail);

}  // namespace tarnwick
