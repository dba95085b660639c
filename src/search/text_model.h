// What goes into the search model's text model and what comes out of it, apart from the run
// itself: the token ids of a query and the cut and scaling that make an embedding of its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "search/tokenizer.h"
#include "util/error.h"

namespace tarnwick {

// Put in front of every query: the model embeds a query differently from a document, and this
// is the instruction it was trained with for search.
inline constexpr std::string_view kQueryPrefix = "task: search result | query: ";

// A query is cut to this many ids, the last of them then made the end-of-text id.
inline constexpr std::size_t kMaxQueryTokens = 256;
inline constexpr std::int64_t kQueryEndId = 1;

// The most values an embedding keeps.
inline constexpr std::size_t kEmbeddingSize = 512;

// The ids the text model gets for a query: the query without white space (in the Unicode sense)
// at either end, after kQueryPrefix, encoded with the special tokens the tokenizer adds, and
// cut to kMaxQueryTokens. Fails with "Couldn't read the search: " and the tokenizer's reason.
Result<std::vector<std::int64_t>> query_token_ids(const Tokenizer& tokenizer, std::string_view query);

// The first kEmbeddingSize values scaled to unit length (the sum of squares taken in 32-bit
// floats, in order). Never fails: an empty list stays empty, and a list of zeros stays zeros,
// since the divisor is never below 2^-23.
std::vector<float> normalize_embedding(std::span<const float> values);

}  // namespace tarnwick
