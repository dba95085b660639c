/*
 * Answers the page's question about the models by listing them on the blocking pool and turning
 * the entries into JSON.
 */
#include "app/model_commands.h"

#include <fmt/format.h>

#include <exception>

#include "models/status.h"

namespace tarnwick {

Result<Json> model_status(AppState& state) {
  std::shared_ptr<models::ModelsState> registry = state.models_state;
  if (!registry) return fail(AppError::msg("The model registry isn't available."));
  try {
    // The task holds its own reference to the registry, and get() rethrows here what the listing
    // threw, so a throw ends as a failed Result.
    auto entries = state.blocking->submit([registry] { return models::list_model_status(*registry); }).get();
    return models::model_status_json(entries);
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("Model status crashed: {}", e.what())));
  }
}

namespace {

constexpr CommandSpec kModelCommands[] = {
    command<&model_status>("model_status", Mode::Async),
};

}  // namespace

std::span<const CommandSpec> model_commands() { return kModelCommands; }

}  // namespace tarnwick
