#include "search/catalogue.h"

#include <fmt/format.h>

namespace tarnwick {

std::string search_model_hub_path(std::string_view file_name) {
  return fmt::format("/onnx-community/embeddinggemma-2-ONNX/resolve/{}/{}", kSearchModelRevision, file_name);
}

models::ModelSpec search_model(std::string_view hub_host) {
  models::ModelSpec spec;
  spec.id = std::string(kSearchModelId);
  for (const auto& file : kSearchModelFiles) {
    spec.files.push_back({.name = std::string(file.name),
                          .sha256 = {},
                          .sources = {fmt::format("{}{}", hub_host, search_model_hub_path(file.name))},
                          .size = file.size});
  }
  spec.notice = fmt::format(
      "EmbeddingGemma 2, by Google DeepMind ({0}/google/embeddinggemma-2).\n"
      "ONNX export: onnx-community/embeddinggemma-2-ONNX, revision {1}.\n"
      "Licensed under the Apache License, Version 2.0 (https://www.apache.org/licenses/LICENSE-2.0).\n"
      "The model hub's licence tag of both repositories is \"apache-2.0\"; the model card links to\n"
      "Apache License 2.0 | Gemma (https://ai.google.dev/gemma/apache_2).\n",
      hub_host, kSearchModelRevision);
  return spec;
}

}  // namespace tarnwick
