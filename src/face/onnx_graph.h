// What an ONNX model file declares about the two ends of its graph: its first input (name,
// element type, shape) and its outputs in the graph's order. The face engine reads this itself
// because the inference library reports outputs in an order of its own, while the face models'
// outputs are defined by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::face {

// The ONNX element type of 32-bit floats.
inline constexpr std::int32_t kOnnxFloat = 1;

struct GraphEnds {
  std::string input;                      // the first input that is not a stored weight
  std::int32_t input_type = 0;            // its ONNX element type
  std::vector<std::int64_t> input_shape;  // its dimensions; -1 where a dimension is symbolic
  std::vector<std::string> outputs;       // every output, in the graph's order
};

// Reads the graph's ends from the bytes of an ONNX model. Fails with a short cause ("the data
// is not an ONNX model", "the model has no input") on bytes it cannot read; never reads outside
// `model`. Safe from several threads.
std::expected<GraphEnds, std::string> read_graph_ends(std::span<const std::byte> model);

}  // namespace tarnwick::face
