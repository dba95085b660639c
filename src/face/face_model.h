// The three face models ("Face", "Landmark", "Blendshape") and the engine that runs them, which
// comes in the program's own library (engine_library.h), apart from the run-time ONNX library
// used by photo search: face analysis works whether or not that one is there.
//
// Each model is loaded once per process into its slot, which then holds the ready model or the
// text of its load error for good: a failed load is never retried, and every user gets the same
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::face {

// The outputs of one run, in the graph's order, each as a flat array of 32-bit floats.
using ModelOutputs = std::vector<std::vector<float>>;

// A model ready to run on inputs of the one shape it was loaded for. Safe from several threads:
// each run works on an instance of its own (made from the model's bytes when all are busy), so
// runs never share working state.
class FaceModel {
 public:
  virtual ~FaceModel() = default;

  // Runs the model on `input`, which must hold exactly as many values as the model's input shape.
  // Fails with the engine's message, or with a sentence naming the output that is not 32-bit
  // float.
  virtual std::expected<ModelOutputs, std::string> run(std::span<const float> input) const = 0;
};

using LoadedModel = std::expected<std::shared_ptr<const FaceModel>, std::string>;

// Parses the ONNX bytes, checks that input 0 takes 32-bit floats of `shape`, and prepares the
// graph for that shape with one run on zeros through the face engine's library, loaded with the
// first model that gets that far. Any failure gives "{name} model failed to load: {cause}", the
// library's own failure included (a missing or unloadable library: face_engine_library). The
// bytes must outlive the model. Safe from several threads.
LoadedModel load_face_model(std::string_view name, std::span<const std::byte> bytes, std::span<const int> shape);

using ModelLoader = std::function<LoadedModel(std::string_view name, std::span<const std::byte> bytes,
                                              std::span<const int> shape)>;

// One process-wide model slot. The first get() loads the model; callers that arrive meanwhile
// wait for that one load and all see its outcome, which stays until the slot goes.
class ModelSlot {
 public:
  ModelSlot(std::string name, std::span<const std::byte> bytes, std::vector<int> shape,
            ModelLoader loader = load_face_model);
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  // The ready model or the load error's text. Safe from several threads.
  const LoadedModel& get() const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::span<const std::byte> bytes_;
  std::vector<int> shape_;
  ModelLoader loader_;
  mutable std::once_flag once_;
  mutable std::optional<LoadedModel> loaded_;
};

// The bytes of the three face models (ONNX files).
struct FaceModelBytes {
  std::span<const std::byte> face;
  std::span<const std::byte> landmark;
  std::span<const std::byte> blendshape;
};

// The face models this program carries inside itself; none when it was built without them.
std::optional<FaceModelBytes> carried_face_models();

// The three slots, each with its model's input shape.
struct FaceModels {
  explicit FaceModels(FaceModelBytes bytes, ModelLoader loader = load_face_model);
  ModelSlot face;        // [1, 3, 640, 640]: the fitted photo, planes blue, green, red, 0 to 255
  ModelSlot landmark;    // [1, 256, 256, 3]: the levelled face crop, red, green, blue, 0 to 1
  ModelSlot blendshape;  // [1, 146, 2]: chosen mesh points in photo pixels
};

}  // namespace tarnwick::face
