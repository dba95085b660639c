#include "cull/embedding.h"

namespace tarnwick::cull {

// This build has no inference engine for the cull model: a ready model still cannot start.
struct CullSession {};

Result<std::shared_ptr<CullSession>> cull_embedder(CullState& state) {
  if (!state.models || !models::model_is_ready(*state.models, models::kCullModelId)) {
    return std::shared_ptr<CullSession>();
  }
  return std::unexpected(AppError::msg("The cull model couldn't start"));
}

Result<std::vector<float>> embed_for_cull(CullSession&, const Image&) {
  return std::unexpected(AppError::msg("The cull model couldn't start"));
}

}  // namespace tarnwick::cull
