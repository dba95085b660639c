/*
 * Checks the model status answer at two levels: the JSON built straight from the registry's
 * states, and the command that takes its snapshot on the blocking pool. Both tests start from a
 * new registry, change entries in it and compare the dumped text exactly, so the order of entries
 * and keys counts as well as the values.
 */
#include "models/status.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/model_commands.h"

namespace tarnwick::models {
namespace {

TEST(ModelStatus, AnswersBothModelsInCatalogueOrder) {
  struct Case {
    const char* what;
    std::function<void(ModelsState&)> arrange;
    std::string json;
  };
  const Case cases[] = {
      {"right after start", [](ModelsState&) {},
       R"([{"id":"dinov2-small@8b1f705a","state":{"state":"notDownloaded"}},)"
       R"({"id":"gemma-4-e4b-it@a69f018d","state":{"state":"notDownloaded"}}])"},
      {"failed with its message, ready",
       [](ModelsState& m) {
         set_model_state(m, kCullModelId, Failed{"The model download failed (HTTP 503)"});
         set_model_state(m, kJudgeModelId, Ready{});
       },
       R"x([{"id":"dinov2-small@8b1f705a","state":{"state":"failed","message":"The model download failed (HTTP 503)"}},)x"
       R"({"id":"gemma-4-e4b-it@a69f018d","state":{"state":"ready"}}])"},
      {"missing entry reads not downloaded; other ids are not listed",
       [](ModelsState& m) {
         // This case edits the map directly, so it takes the mutex itself; the guard lets go on
         // return, before the list is read.
         std::lock_guard lock(m.states_mu);
         m.states.erase(std::string(kCullModelId));
         m.states.insert_or_assign("other@00000000", Ready{});
         m.states.insert_or_assign(std::string(kJudgeModelId), Downloading{});
       },
       R"([{"id":"dinov2-small@8b1f705a","state":{"state":"notDownloaded"}},)"
       R"({"id":"gemma-4-e4b-it@a69f018d","state":{"state":"downloading"}}])"},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps one case's Failed or Ready out of the next.
    auto models = new_models_state("/m");
    c.arrange(*models);
    EXPECT_EQ(model_status_json(list_model_status(*models)).dump(), c.json) << c.what;
  }
}

TEST(ModelStatusCommand, IsRoutedAndReadsTheRegistryOnTheBlockingPool) {
  const auto all = app_commands();
  // The && stops at the first mismatch, so keys[0] is read only for an async model_status entry.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const CommandSpec& c) {
    return c.name == "model_status" && c.mode == Mode::Async && c.keys[0].empty();
  }));

  AppState state;
  state.blocking = std::make_shared<ThreadPool>("blocking", 1);
  state.models_state = new_models_state("/m");
  set_model_state(*state.models_state, kJudgeModelId, Failed{"No way."});
  auto answer = model_status(state);
  ASSERT_TRUE(answer) << answer.error().text();
  // Index 1 is the judge model, since the cull model comes first even when untouched.
  EXPECT_EQ((*answer)[1].dump(), R"({"id":"gemma-4-e4b-it@a69f018d","state":{"state":"failed","message":"No way."}})");

  // A snapshot that cannot run (the pool is gone) ends the command with one sentence.
  state.blocking->shutdown();
  // The registry is unchanged since the first call, so only the stopped pool can make this one
  // fail.
  answer = model_status(state);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("Model status crashed: ")) << answer.error().text();
}

}  // namespace
}  // namespace tarnwick::models
