/*
 * Finds the search model's entry by its id, first in the given catalogue, then in the built-in
 * one.
 */
#include "search/catalogue.h"

#include <fmt/format.h>

#include "models/catalogue.h"
#include "util/json.h"

namespace tarnwick {

std::string search_model_hub_path(std::string_view file_name) {
  return fmt::format("/onnx-community/embeddinggemma-2-ONNX/resolve/{}/{}", kSearchModelRevision, file_name);
}

// The host is passed as catalogue data through the catalogue's own parser; when that gives no
// catalogue, the built-in one is used.
models::ModelSpec search_model(std::string_view hub_host) {
  Json data = Json::object();
  if (!hub_host.empty()) data["hubHost"] = std::string(hub_host);
  auto specs = models::catalogue_from_data(data.dump());
  return search_model_of(specs ? *specs : models::built_in_catalogue());
}

models::ModelSpec search_model_of(const std::vector<models::ModelSpec>& catalogue) {
  for (const auto& spec : catalogue) {
    if (spec.id == kSearchModelId) return spec;
  }
  for (auto& spec : models::built_in_catalogue()) {
    if (spec.id == kSearchModelId) return spec;
  }
  // Reached when neither catalogue holds the id: the caller gets a default entry, not an error.
  return {};
}

}  // namespace tarnwick
