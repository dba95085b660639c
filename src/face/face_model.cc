#include "face/face_model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <utility>

#include "face/engine_library.h"
#include "face/onnx_graph.h"

namespace tarnwick::face {
namespace {

std::string shape_text(const auto& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// The checks of input 0 against the slot's shape; empty when they pass.
std::string input_mismatch(const GraphEnds& ends, std::span<const int> shape) {
  if (ends.input_type != kOnnxFloat) return "its input does not take 32-bit floats";
  bool same = ends.input_shape.size() == shape.size();
  for (std::size_t d = 0; same && d < shape.size(); ++d) {
    same = ends.input_shape[d] == -1 || ends.input_shape[d] == shape[d];
  }
  if (!same) return fmt::format("its input has the shape {}, not {}", shape_text(ends.input_shape), shape_text(shape));
  return {};
}

}  // namespace

LoadedModel load_face_model(std::string_view name, std::span<const std::byte> bytes, std::span<const int> shape) {
  auto failed = [&](std::string_view cause) {
    return std::unexpected(fmt::format("{} model failed to load: {}", name, cause));
  };
  auto ends = read_graph_ends(bytes);
  if (!ends) return failed(ends.error());
  if (auto mismatch = input_mismatch(*ends, shape); !mismatch.empty()) return failed(mismatch);
  // The engine's library comes in with the first model that gets this far.
  const auto& engine = face_engine_library();
  if (!engine) return failed(engine.error());
  auto model = (*engine)->load(bytes, shape, ends->outputs);
  if (!model) return failed(model.error());
  return model;
}

ModelSlot::ModelSlot(std::string name, std::span<const std::byte> bytes, std::vector<int> shape, ModelLoader loader)
    : name_(std::move(name)), bytes_(bytes), shape_(std::move(shape)), loader_(std::move(loader)) {}

const LoadedModel& ModelSlot::get() const {
  std::call_once(once_, [this] {
    try {
      loaded_ = loader_(name_, bytes_, shape_);
    } catch (const std::exception& e) {
      loaded_ = std::unexpected(fmt::format("{} model failed to load: {}", name_, e.what()));
    }
    // The cull takes a failed analysis for a missing one and goes on, each photo's faces left
    // undetermined: the log says once why, where a support request finds it.
    if (!*loaded_) fmt::print(stderr, "faces: {}; photos are culled without their faces\n", loaded_->error());
  });
  return *loaded_;
}

FaceModels::FaceModels(FaceModelBytes bytes, ModelLoader loader)
    : face("Face", bytes.face, {1, 3, 640, 640}, loader),
      landmark("Landmark", bytes.landmark, {1, 256, 256, 3}, loader),
      blendshape("Blendshape", bytes.blendshape, {1, 146, 2}, std::move(loader)) {}

}  // namespace tarnwick::face
