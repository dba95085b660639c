/*
 * Copies model states out of the registry into plain entries and turns those into JSON in a second
 * step, so the lock is not held while JSON is built.
 */
#include "models/status.h"

#include <mutex>

namespace tarnwick::models {

std::vector<ModelStatusEntry> list_model_status(ModelsState& models) {
  std::vector<ModelStatusEntry> entries;
  std::lock_guard lock(models.states_mu);
  // The search model is not listed, even when the registry holds a state for it.
  for (std::string_view id : {kCullModelId, kJudgeModelId}) {
    auto it = models.states.find(id);
    entries.push_back({std::string(id), it == models.states.end() ? ModelState(NotDownloaded{}) : it->second});
  }
  return entries;
}

Json model_status_json(const std::vector<ModelStatusEntry>& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) {
    Json item = Json::object();
    item["id"] = entry.id;
    item["state"] = model_state_json(entry.state);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace tarnwick::models
