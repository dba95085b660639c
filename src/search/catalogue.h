// The photo search model's catalogue entry: its id, its five files with their exact sizes and
// download addresses, and the licence notice written next to them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "models/model_files.h"
#include "models/registry.h"

namespace tarnwick {

// The model name, "@" and the first seven hexadecimal digits of the pinned revision. Every
// stored vector carries it; a vector under any other text counts as made by another model.
inline constexpr std::string_view kSearchModelId = models::kSearchModelId;
inline constexpr std::string_view kSearchModelRevision = "daa72c51243991dfcaf9f9137d2c573d8f7790c0";
// The model's folder under "models" in the data folder; it is not named after the id.
inline constexpr std::string_view kSearchModelFolder = "embeddinggemma-2-q4";

// The files in download order, with their exact sizes, for the presence check that needs no
// digest.
inline constexpr ModelFile kSearchModelFiles[] = {
    {"onnx/model_q4.onnx", 490742},
    {"onnx/model_q4.onnx_data", 174028800},
    {"onnx/vision_encoder_q4.onnx", 159400},
    {"onnx/vision_encoder_q4.onnx_data", 108957696},
    {"tokenizer.json", 32170510},
};
// What a download fetches in all: the sum of the sizes above.
inline constexpr std::uint64_t kSearchModelBytes = 315807148;

// The model hub's download path of a file at the pinned revision, to follow the hub's address.
std::string search_model_hub_path(std::string_view file_name);

// The catalogue entry with the given hub host (none, or one that is not an https address: no
// sources). Each file's source is the hub's
// address followed by its download path. The published SHA-256 digests are not known to this
// program: they stay empty, and a file without a digest never verifies, so nothing is loaded on
// a digest we made up.
models::ModelSpec search_model(std::string_view hub_host);

// The search model's entry of a catalogue read from the model catalogue data file, which may
// give its hub host, digests and (for a stand-in host's small files) sizes; the built-in entry
// when the catalogue has none.
models::ModelSpec search_model_of(const std::vector<models::ModelSpec>& catalogue);

}  // namespace tarnwick
