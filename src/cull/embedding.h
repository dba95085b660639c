// The cull embedding: a photo's similarity vector from the cull model, which the cull worker
// stores so the picks can stack similar frames.
#pragma once

#include <memory>
#include <vector>

#include "cull/cull_state.h"
#include "media/image.h"
#include "util/error.h"

namespace tarnwick::cull {

// The shared loaded cull model: the cached one, else a new one when the model is ready and its
// files verify. Null when the model is not ready (not downloaded, not verified, or its files
// just failed verification, which hands it back to the model manager).
Result<std::shared_ptr<CullSession>> cull_embedder(CullState& state);

// The photo's embedding.
Result<std::vector<float>> embed_for_cull(CullSession& session, const Image& photo);

}  // namespace tarnwick::cull
