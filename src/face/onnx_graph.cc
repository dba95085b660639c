/*
 * Finds a model's input and output names by walking the protocol-buffer wire format directly,
 * without a generated parser. Fields steps through one message and hands nested messages out as
 * views of the same bytes, so each level is read by another Fields over the parent's span.
 * read_graph_ends locates the graph, collects inputs, outputs and stored weight names in one pass,
 * and then picks the first input that is not a weight. Malformed bytes at a level that is walked
 * end the read with an error; names are copied out, so the result does not depend on the model's
 * memory.
 */
#include "face/onnx_graph.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace tarnwick::face {
namespace {

// One field of a protocol-buffer message, as the wire format stores it.
struct Field {
  // The key holds both numbers: 0x3A is 58, which gives number 7 (58 >> 3) and wire type 2 (58 &
  // 7).
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::uint64_t value = 0;              // varint fields
  // A view into the message being walked, valid as long as those bytes are. Fixed-width fields
  // leave both this and `value` empty.
  std::span<const std::byte> bytes;     // length-delimited fields
};

// Walks the fields of one message. Fails (next() gives nothing and failed() is set) on a
// truncated or malformed field, never reading past the message.
class Fields {
 public:
  explicit Fields(std::span<const std::byte> message) : rest_(message) {}

  // Gives nothing both at the end of the message and on a failure, so a caller must check failed()
  // after its loop. A failure is lasting: later calls give nothing either.
  std::optional<Field> next() {
    if (rest_.empty() || failed_) return std::nullopt;
    std::uint64_t key = 0;
    if (!varint(key)) return fail();
    Field field;
    field.number = static_cast<std::uint32_t>(key >> 3);
    field.wire = static_cast<std::uint32_t>(key & 7);
    switch (field.wire) {
      case 0:
        if (!varint(field.value)) return fail();
        break;
      case 1:
        if (!skip(8)) return fail();
        break;
      case 2: {
        std::uint64_t length = 0;
        // The length is compared as 64 bits before it is narrowed to size_t, so an oversized one
        // cannot shrink into range.
        if (!varint(length) || length > rest_.size()) return fail();
        field.bytes = rest_.first(static_cast<std::size_t>(length));
        rest_ = rest_.subspan(static_cast<std::size_t>(length));
        break;
      }
      case 5:
        if (!skip(4)) return fail();
        break;
      default:
        // The group markers, wire types 3 and 4, and the undefined types 6 and 7 end here, as
        // their extent is not worked out.
        return fail();
    }
    return field;
  }

  bool failed() const { return failed_; }

 private:
  std::optional<Field> fail() {
    failed_ = true;
    return std::nullopt;
  }

  // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return false;
      const auto byte = std::to_integer<std::uint8_t>(rest_.front());
      rest_ = rest_.subspan(1);
      out |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80u) == 0) return true;
    }
    // Ten bytes, shifts 0 to 63, all asked for another; no 64-bit value needs that many.
    return false;
  }

  bool skip(std::size_t n) {
    if (rest_.size() < n) return false;
    rest_ = rest_.subspan(n);
    return true;
  }

  std::span<const std::byte> rest_;
  bool failed_ = false;
};

std::string text_of(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ModelProto.graph is field 7; GraphProto: initializer 5, input 11, output 12; ValueInfoProto:
// name 1, type 2; TypeProto: tensor_type 1; TypeProto.Tensor: elem_type 1, shape 2;
// TensorShapeProto: dim 1; Dimension: dim_value 1, dim_param 2; TensorProto: name 8.
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kGraphInput = 11;
constexpr std::uint32_t kGraphOutput = 12;

// `type` stays 0 and `shape` empty when the message declares no tensor type.
struct ValueInfo {
  std::string name;
  std::int32_t type = 0;
  std::vector<std::int64_t> shape;
};

// Appends one entry per dimension so positions are kept, with -1 where no number is given: 1, 3, a
// named height, 640 reads as {1, 3, -1, 640}. On failure `dims` may already hold some entries.
bool read_shape(std::span<const std::byte> shape, std::vector<std::int64_t>& dims) {
  Fields fields(shape);
  while (auto dim = fields.next()) {
    if (dim->number != 1 || dim->wire != 2) continue;
    std::int64_t value = -1;
    Fields parts(dim->bytes);
    while (auto part = parts.next()) {
      if (part->number == 1 && part->wire == 0) value = static_cast<std::int64_t>(part->value);
    }
    if (parts.failed()) return false;
    dims.push_back(value);
  }
  return !fields.failed();
}

// Descends from the value to its type to the tensor description, checking failed() at each level,
// because a broken inner message does not stop the outer walk by itself.
bool read_value_info(std::span<const std::byte> message, ValueInfo& info) {
  Fields fields(message);
  while (auto field = fields.next()) {
    if (field->number == 1 && field->wire == 2) info.name = text_of(field->bytes);
    if (field->number != 2 || field->wire != 2) continue;
    Fields type(field->bytes);
    while (auto kind = type.next()) {
      if (kind->number != 1 || kind->wire != 2) continue;
      Fields tensor(kind->bytes);
      while (auto part = tensor.next()) {
        if (part->number == 1 && part->wire == 0) info.type = static_cast<std::int32_t>(part->value);
        if (part->number == 2 && part->wire == 2 && !read_shape(part->bytes, info.shape)) return false;
      }
      if (tensor.failed()) return false;
    }
    if (type.failed()) return false;
  }
  return !fields.failed();
}

}  // namespace

std::expected<GraphEnds, std::string> read_graph_ends(std::span<const std::byte> model) {
  const std::string not_onnx = "the data is not an ONNX model";
  std::optional<std::span<const std::byte>> graph;
  Fields top(model);
  while (auto field = top.next()) {
    // Keeps a view, not a copy, so the weights inside the graph are not duplicated. If the field
    // is repeated, the last one is used.
    if (field->number == kModelGraph && field->wire == 2) graph = field->bytes;
  }
  // Empty data walks without failing, so the absent graph is what rejects it.
  if (top.failed() || !graph) return std::unexpected(not_onnx);

  std::vector<ValueInfo> inputs;
  std::vector<std::string> weights;
  GraphEnds ends;
  Fields fields(*graph);
  while (auto field = fields.next()) {
    if (field->wire != 2) continue;
    if (field->number == kGraphInput || field->number == kGraphOutput) {
      ValueInfo info;
      if (!read_value_info(field->bytes, info)) return std::unexpected(not_onnx);
      if (field->number == kGraphInput) {
        // Inputs are held back until the walk ends, because a weight's name may come after the
        // input that bears it.
        inputs.push_back(std::move(info));
      } else {
        ends.outputs.push_back(std::move(info.name));
      }
    } else if (field->number == kGraphInitializer) {
      Fields tensor(field->bytes);
      while (auto part = tensor.next()) {
        // Just the name is copied; the tensor's data is stepped over.
        if (part->number == 8 && part->wire == 2) weights.push_back(text_of(part->bytes));
      }
      if (tensor.failed()) return std::unexpected(not_onnx);
    }
  }
  if (fields.failed()) return std::unexpected(not_onnx);
  // Older files list their stored weights among the inputs too.
  auto input = std::find_if(inputs.begin(), inputs.end(), [&](const ValueInfo& info) {
    // With inputs "w1" and "image" and a stored weight "w1", the search passes over "w1" and
    // settles on "image".
    return std::find(weights.begin(), weights.end(), info.name) == weights.end();
  });
  if (input == inputs.end()) return std::unexpected(std::string("the model has no input"));
  if (ends.outputs.empty()) return std::unexpected(std::string("the model has no output"));
  ends.input = input->name;
  ends.input_type = input->type;
  ends.input_shape = input->shape;
  return ends;
}

}  // namespace tarnwick::face
