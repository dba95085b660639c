// The cull embedding: a photo's similarity vector from the cull model, which the cull worker
// stores so the picks can stack similar frames.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cull/cull_state.h"
#include "media/image.h"
#include "onnx/runtime.h"
#include "util/error.h"

namespace tarnwick::cull {

// The loaded cull model. Shared by every cull worker; one model run at a time.
struct CullSession {
  std::mutex mu;  // "cull session": serialises runs
  std::unique_ptr<onnx::Session> session;
};

// The model's input: [1, 3, 224, 224] floats, planar red, green, blue.
inline constexpr std::uint32_t kCullInputSide = 224;
inline constexpr std::size_t kCullInputValues = 3 * 224 * 224;
inline constexpr std::size_t kCullEmbeddingSize = 384;

// The id stored beside each embedding: the model's folder name.
std::string cull_model_id();

// The shared loaded cull model: the cached one, else a new one when the model is ready and its
// files verify. Null when the model is not ready (not downloaded, not verified, or its files
// just failed verification, which deletes the bad files and hands the model back to the model
// manager). Fails with the runtime's start sentence, "The cull model couldn't load: {}" or "The
// cull model couldn't start"; nothing is cached then. Holds "cull model" for the whole load, so
// callers arriving meanwhile wait and get the same session. Blocks on hashing and loading.
Result<std::shared_ptr<CullSession>> cull_embedder(CullState& state);

// The photo's 384 values of unit length. Prepares the input without a lock, then holds the
// session's lock for the run. Fails with "Empty image", "Cull embedding failed: {}", "The cull
// model returned an unexpected shape" or "The cull model returned an empty embedding".
Result<std::vector<float>> embed_for_cull(CullSession& session, const Image& photo);

// Where the photo lands before the centre crop: its shorter side scaled to 256 (each side at
// least 224), and the crop's top-left corner.
struct CullInputGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  bool operator==(const CullInputGeometry&) const = default;
};
CullInputGeometry cull_input_geometry(std::uint32_t width, std::uint32_t height);

// The model input for a photo of any channel layout: converted to 8-bit RGB, resampled with
// Catmull-Rom (vertical pass, then horizontal) to cull_input_geometry, centre-cropped to 224 x
// 224 and normalised with the ImageNet mean and deviation. Only the crop's pixels are computed,
// so a long thin strip costs no more than its crop. Fails with "Empty image" for a side of 0.
Result<std::vector<float>> cull_input_tensor(const Image& photo);

// The 384 values divided by their L2 length; "The cull model returned an empty embedding" when
// the length is not above the single-precision epsilon or is not finite.
Result<std::vector<float>> normalize_cull_embedding(std::span<const float> token);

}  // namespace tarnwick::cull
