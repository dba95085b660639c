#include <span>
#include <string_view>

#include "face/face_model.h"

namespace tarnwick::face {

// The bytes of one model file the build carries (empty when it carries none); made at build time
// from the face models folder.
std::span<const std::byte> embedded_face_model(std::string_view file);

std::optional<FaceModelBytes> carried_face_models() {
  FaceModelBytes bytes{embedded_face_model("face.onnx"), embedded_face_model("landmark.onnx"),
                       embedded_face_model("blendshape.onnx")};
  if (bytes.face.empty() || bytes.landmark.empty() || bytes.blendshape.empty()) return std::nullopt;
  return bytes;
}

}  // namespace tarnwick::face
