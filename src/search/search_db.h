// The photo search index file, search.db, and the search state that start-up builds over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>

#include "db/sqlite.h"
#include "models/model_files.h"
#include "util/error.h"

namespace tarnwick {

// The search model's files, in download order; sizes are exact.
inline constexpr std::string_view kSearchModelId = "embeddinggemma-2-q4@daa72c5";
inline constexpr ModelFile kSearchModelFiles[] = {
    {"onnx/model_q4.onnx", 490742},
    {"onnx/model_q4.onnx_data", 174028800},
    {"onnx/vision_encoder_q4.onnx", 159400},
    {"onnx/vision_encoder_q4.onnx_data", 108957696},
    {"tokenizer.json", 32170510},
};
inline constexpr std::uint64_t kSearchModelBytes = 315807148;

struct SearchModelReady {};
struct SearchModelNotInstalled {
  std::uint64_t size;  // what a download fetches
};
using SearchModelState = std::variant<SearchModelReady, SearchModelNotInstalled>;

struct SearchState {
  std::mutex db_mutex;  // guards `db`; the index worker, the selects sync and the commands share it
  db::Connection db;
  std::filesystem::path model_dir;
  std::filesystem::path thumbs_dir;  // made by the indexer when it first writes
  std::filesystem::path runtime_library_path;
  SearchModelState model;

  SearchState(db::Connection conn) : db(std::move(conn)) {}
};

// Opens search.db in the data folder with the shared connection settings and foreign keys on,
// makes its tables and indexes, and builds the search state. A failure leaves the file as it
// is; the caller keeps the error's text in place of the state and the rest of the application
// starts without photo search.
Result<std::shared_ptr<SearchState>> open_search_db(const std::filesystem::path& runtime_library_path,
                                                    const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& cache_dir);

}  // namespace tarnwick
