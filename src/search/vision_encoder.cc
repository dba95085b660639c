/*
 * Runs one image's patches and their positions through the shared session under its lock, and
 * returns either the feature tensor with its shape or the session's error text.
 */
#include "search/vision_encoder.h"

namespace tarnwick {

std::expected<ImageFeatures, std::string> SessionVisionEncoder::run(std::span<const float> pixels,
                                                                    std::span<const std::int64_t> positions) {
  // One image per run: 1 x 1260 x 768 makes 967,680 floats expected in `pixels`.
  static constexpr std::int64_t kPixelShape[] = {1, static_cast<std::int64_t>(kPatchesPerImage),
                                                 static_cast<std::int64_t>(kPatchValues)};
  static constexpr std::int64_t kPositionShape[] = {1, static_cast<std::int64_t>(kPatchesPerImage), 2};
  const onnx::TensorInput inputs[] = {
      {"pixel_values", kPixelShape, pixels},
      {"pixel_position_ids", kPositionShape, positions},
  };
  // Held until either return has built its result.
  std::lock_guard hold(lock_);
  auto out = session_.run(inputs, "image_features");
  if (!out) return std::unexpected(std::move(out.error().text));
  return ImageFeatures{std::move(out->shape), std::move(out->values)};
}

}  // namespace tarnwick
