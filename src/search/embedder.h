// The loaded search model and the runs that turn photos and queries into embeddings. Photo and
// query vectors come out of the same text model with the same scaling, so the dot product of
// two of them is their cosine similarity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "onnx/runtime.h"
#include "search/preprocess.h"
#include "search/search_db.h"
#include "search/tokenizer.h"
#include "util/error.h"

namespace tarnwick {

// The model as loaded once per process and shared by the index worker and the queries. Each
// session runs one call at a time under its own lock; the tokenizer is only read.
struct SearchEmbedder {
  explicit SearchEmbedder(Tokenizer t) : tokenizer(std::move(t)) {}

  Tokenizer tokenizer;
  std::filesystem::path model_dir;
  std::unique_ptr<onnx::Session> vision_session;
  std::mutex vision_mutex;  // "vision session"
  std::unique_ptr<onnx::Session> text_session;  // photos
  std::mutex text_mutex;    // "text session"
  // The text model opened a second time with two threads, for queries only, so that a query
  // never waits for an indexing run; empty until the first query.
  std::mutex query_mutex;   // "query session": the slot
  std::shared_ptr<onnx::Session> query_session;
  std::mutex query_run_mutex;  // one query run at a time on the shared session
};

// The shared embedder, loading it on the first successful call. Fails with "Download the search
// model first" when a file is missing or has another size, with the runtime's sentence when ONNX
// Runtime cannot start, with the session's or the tokenizer's sentence when the files are sound
// but do not load, and with "The search model was damaged and has been removed. Download it
// again. ({})" when a file failed its digest (the model state then goes back to notInstalled).
// Files are checked against their digests once after they change and the result is remembered
// next to them, so a file damaged at the same size is never used; that hashing never holds the
// "embedder" lock that queries of a loaded model need.
Result<std::shared_ptr<SearchEmbedder>> load_search_embedder(SearchState& search);

// Runs the text model on the ids and, for a photo, its image features (none for a query), and
// returns normalize_embedding of "sentence_embedding". Takes `lock` for the run. Fails with
// "Embedding failed: {reason}".
Result<std::vector<float>> embed_text_and_image(onnx::Session& session, std::mutex& lock,
                                                std::span<const std::int64_t> token_ids,
                                                const ImageFeatures* features);

// The query's embedding through the query session, made on the first query.
Result<std::vector<float>> embed_query(SearchEmbedder& embedder, std::string_view query);

// One photo's embedding: prepare_photo (which writes the thumbnail) and then the text model.
Result<std::vector<float>> embed_photo(SearchEmbedder& embedder, const std::filesystem::path& photo,
                                       const std::filesystem::path& thumbnail);

}  // namespace tarnwick
