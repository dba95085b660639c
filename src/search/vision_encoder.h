// The search model's vision encoder run on an ONNX Runtime session that the loaded model owns.
#pragma once

#include <mutex>

#include "onnx/runtime.h"
#include "search/preprocess.h"

namespace tarnwick {

// Feeds the patches as "pixel_values" [1, 1260, 768] and "pixel_position_ids" [1, 1260, 2] and
// reads "image_features" as 32-bit floats. The session is shared with queries and other index
// passes, so `lock` is held for the run and the copy of its output and released before the
// features go on to the text model. Safe from several threads; both referents must outlive it.
class SessionVisionEncoder : public VisionEncoder {
 public:
  SessionVisionEncoder(onnx::Session& session, std::mutex& lock) : session_(session), lock_(lock) {}

  std::expected<ImageFeatures, std::string> run(std::span<const float> pixels,
                                                std::span<const std::int64_t> positions) override;

 private:
  onnx::Session& session_;
  std::mutex& lock_;
};

}  // namespace tarnwick
