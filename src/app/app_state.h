// The one application state that start-up builds and every command and background task shares.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "db/store.h"
#include "llama/llama_server.h"
#include "search/search_db.h"
#include "util/clock.h"
#include "util/pool.h"

namespace tarnwick {

inline constexpr std::string_view kVersion = "0.2.7";

struct AppState {
  std::shared_ptr<db::Store> store;
  std::filesystem::path previews_dir;  // made by the preview writers
  // The search index, or the sentence that says why search.db could not be opened; photo
  // search reports it and the rest of the application works without it.
  std::variant<std::shared_ptr<SearchState>, std::string> search;
  std::shared_ptr<LlamaServer> llama;

  // Blocking file, image and database work of asynchronous commands goes here, never onto the
  // command pool that runs them.
  std::shared_ptr<ThreadPool> blocking;
  const Clock* clock = nullptr;
};

}  // namespace tarnwick
