/*
 * Turns a query into token ids for the text model, and the model's raw output into a unit-length
 * embedding. Neither function keeps state between calls.
 */
#include "search/text_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "util/text.h"

namespace tarnwick {

Result<std::vector<std::int64_t>> query_token_ids(const Tokenizer& tokenizer, std::string_view query) {
  std::string text = std::string(kQueryPrefix) + trim_unicode(query);
  auto encoded = tokenizer.encode(text);
  if (!encoded) return std::unexpected(AppError::msg("Couldn't read the search: " + encoded.error()));
  std::vector<std::int64_t> ids = std::move(encoded->ids);
  // A cut drops the tail and any closing id in it, so the last kept id is overwritten: 300 ids
  // become 256, ending in 1.
  if (ids.size() > kMaxQueryTokens) {
    ids.resize(kMaxQueryTokens);
    ids.back() = kQueryEndId;
  }
  return ids;
}

std::vector<float> normalize_embedding(std::span<const float> values) {
  std::span<const float> kept = values.first(std::min(values.size(), kEmbeddingSize));
  float sum = 0.0f;
  for (float v : kept) sum += v * v;
  const float divisor = std::max(std::sqrt(sum), 1.1920929e-7f);
  std::vector<float> out;
  out.reserve(kept.size());
  for (float v : kept) out.push_back(v / divisor);
  return out;
}

}  // namespace tarnwick
