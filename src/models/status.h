// What the model status command reports: the state of each culling model as the registry holds
// it at the moment of the call. It only reads; it never starts, waits for or changes anything.
#pragma once

#include <string>
#include <vector>

#include "models/registry.h"
#include "util/json.h"

namespace tarnwick::models {

struct ModelStatusEntry {
  std::string id;
  ModelState state;
};

// The cull model's entry, then the judge model's, copied under one hold of "model states"; an id
// without an entry reads as not downloaded.
std::vector<ModelStatusEntry> list_model_status(ModelsState& models);

// [{"id": ..., "state": {"state": ..., "message" only when failed}}, ...].
Json model_status_json(const std::vector<ModelStatusEntry>& entries);

}  // namespace tarnwick::models
