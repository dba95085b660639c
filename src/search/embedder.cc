#include "search/embedder.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "search/model_check.h"
#include "search/text_model.h"
#include "search/vision_encoder.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTextModelFile = "onnx/model_q4.onnx";
constexpr std::string_view kVisionModelFile = "onnx/vision_encoder_q4.onnx";
constexpr std::string_view kTokenizerFile = "tokenizer.json";
constexpr std::int64_t kFeatureWidth = 512;

AppError damaged(std::string_view why) {
  return AppError::msg(
      fmt::format("The search model was damaged and has been removed. Download it again. ({})", why));
}

void set_not_installed(SearchState& search) {
  std::lock_guard hold(search.model_mutex);
  search.model = SearchModelNotInstalled{search_model_total(search.spec)};
}

// Hashes every file whose digest has not been confirmed since it last changed, deleting those
// that differ. Runs under "verify" only, so a query of a loaded model never waits for it. Ends
// early when the application quits.
Result<void> confirm_digests(SearchState& search) {
  std::lock_guard hold(search.verify_mutex);
  if (verified_marker_matches(search.model_dir, search.spec)) return {};
  remove_verified_marker(search.model_dir);
  std::optional<std::string> first_damaged;
  std::optional<AppError> unreadable;
  bool unknown_digest = false;
  std::vector<models::FileFingerprint> prints(search.spec.files.size());
  const std::stop_token closing = search.closing.get_token();
  for (std::size_t i = 0; i < search.spec.files.size(); ++i) {
    const auto& file = search.spec.files[i];
    switch (models::check_model_file(search.model_dir, file, &prints[i], closing)) {
      case models::FileCheck::Matched:
        break;
      case models::FileCheck::Differed:
        if (!first_damaged) first_damaged = fmt::format("{} didn't match its published checksum", file.name);
        break;
      case models::FileCheck::Unreadable:
        if (!unreadable) unreadable = AppError::io(fmt::format("{} couldn't be read", file.name));
        break;
      case models::FileCheck::NoDigest:
        unknown_digest = true;
        break;
    }
    if (closing.stop_requested()) return fail(AppError::msg("Photo search stopped because Tarnwick is quitting"));
  }
  if (first_damaged) {
    set_not_installed(search);
    return fail(damaged(*first_damaged));
  }
  if (unreadable) return fail(std::move(*unreadable));
  // Without a published digest a file cannot be told from a damaged one, and a digest is never
  // made up, so such a model is never run.
  if (unknown_digest) {
    return fail(AppError::msg("The search model's published checksums aren't known to this build, so it can't be used"));
  }
  // A marker that cannot be written only means the files are hashed again next time.
  (void)write_verified_marker(search.model_dir, search.spec, prints);
  return {};
}

Result<std::shared_ptr<SearchEmbedder>> open_embedder(SearchState& search) {
  auto vision = onnx::create_onnx_session(search.model_dir, kVisionModelFile, 1);
  if (!vision) return fail(std::move(vision.error()));
  auto text = onnx::create_onnx_session(search.model_dir, kTextModelFile, 1);
  if (!text) return fail(std::move(text.error()));
  auto tokenizer = load_tokenizer(search.model_dir / kTokenizerFile);
  if (!tokenizer) return fail(std::move(tokenizer.error()));
  auto embedder = std::make_shared<SearchEmbedder>(std::move(*tokenizer));
  embedder->model_dir = search.model_dir;
  embedder->vision_session = std::move(*vision);
  embedder->text_session = std::move(*text);
  return embedder;
}

std::shared_ptr<SearchEmbedder> cached(SearchState& search) {
  std::lock_guard hold(search.embedder_mutex);
  return search.embedder;
}

}  // namespace

Result<std::shared_ptr<SearchEmbedder>> load_search_embedder(SearchState& search) {
  if (auto loaded = cached(search)) return loaded;
  if (!models::model_files_present(search.model_dir, search.spec.files)) {
    return fail(AppError::msg("Download the search model first"));
  }
  if (auto started = onnx::init_onnx_runtime(search.runtime_library_path); !started) {
    return fail(std::move(started.error()));
  }
  if (auto confirmed = confirm_digests(search); !confirmed) return fail(std::move(confirmed.error()));

  std::unique_lock hold(search.embedder_mutex);
  if (search.embedder) return search.embedder;
  auto opened = open_embedder(search);
  // The files are read while the sessions open; a file replaced meanwhile is not the one checked,
  // and the sessions made from it are dropped. The next load checks the new file.
  if (opened && verified_marker_matches(search.model_dir, search.spec)) {
    search.embedder = *opened;
    return *opened;
  }
  if (opened) return fail(AppError::msg("The search model's files changed while it loaded. Try again."));
  hold.unlock();
  // The digests matched a moment ago; a file changed since is caught here, without holding
  // "embedder" while it is hashed.
  if (!verified_marker_matches(search.model_dir, search.spec)) {
    if (auto confirmed = confirm_digests(search); !confirmed) {
      const std::string text = confirmed.error().text();
      if (text.starts_with("The search model was damaged")) return fail(damaged(opened.error().text()));
    }
  }
  return fail(std::move(opened.error()));
}

Result<std::vector<float>> embed_text_and_image(onnx::Session& session, std::mutex& lock,
                                                std::span<const std::int64_t> token_ids,
                                                const ImageFeatures* features) {
  static constexpr std::int64_t kEmptyShape[] = {0, kFeatureWidth};
  static constexpr float kNothing[1] = {0.0f};
  const std::vector<std::int64_t> ones(token_ids.size(), 1);
  const std::int64_t ids_shape[] = {1, static_cast<std::int64_t>(token_ids.size())};
  std::span<const std::int64_t> image_shape = kEmptyShape;
  std::span<const float> image_values(kNothing, 0);
  if (features != nullptr) {
    image_shape = features->shape;
    image_values = features->values;
  }
  const onnx::TensorInput inputs[] = {
      {"input_ids", ids_shape, token_ids},
      {"attention_mask", ids_shape, std::span<const std::int64_t>(ones)},
      {"image_features", image_shape, image_values},
      {"video_features", kEmptyShape, std::span<const float>(kNothing, 0)},
      {"audio_features", kEmptyShape, std::span<const float>(kNothing, 0)},
  };
  std::lock_guard hold(lock);
  auto out = session.run(inputs, "sentence_embedding");
  if (!out) return fail(AppError::msg(fmt::format("Embedding failed: {}", out.error().text)));
  return normalize_embedding(out->values);
}

Result<std::vector<float>> embed_query(SearchEmbedder& embedder, std::string_view query) {
  auto ids = query_token_ids(embedder.tokenizer, query);
  if (!ids) return fail(std::move(ids.error()));
  std::shared_ptr<onnx::Session> session;
  {
    std::lock_guard hold(embedder.query_mutex);
    if (!embedder.query_session) {
      auto made = onnx::create_onnx_session(embedder.model_dir, kTextModelFile, 2);
      if (!made) return fail(std::move(made.error()));
      embedder.query_session = std::move(*made);
    }
    session = embedder.query_session;
  }
  // The slot's lock is not held for the run: queries take turns on the session's own lock.
  return embed_text_and_image(*session, embedder.query_run_mutex, *ids, nullptr);
}

Result<std::vector<float>> embed_photo(SearchEmbedder& embedder, const fs::path& photo, const fs::path& thumbnail) {
  SessionVisionEncoder encoder(*embedder.vision_session, embedder.vision_mutex);
  auto prepared = prepare_photo(encoder, photo, thumbnail);
  if (!prepared) return fail(std::move(prepared.error()));
  return embed_text_and_image(*embedder.text_session, embedder.text_mutex, prepared->token_ids, &prepared->features);
}

}  // namespace tarnwick
