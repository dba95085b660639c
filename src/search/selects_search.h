// Searching the selects of culled jobs: each select is scored by its image vector and by the
// query's words against the judge's moment and reason, so that "first dance" finds the selects
// the judge called so even without the search model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/queries.h"
#include "search/search_db.h"
#include "util/error.h"

namespace tarnwick {

// Words a query's word list drops: they say nothing about a photo.
inline constexpr std::array<std::string_view, 25> kStopWords = {
    "an", "at", "be", "by", "in", "is", "it", "of", "on", "or", "to", "and", "are",
    "for", "her", "his", "its", "the", "was", "from", "that", "this", "were", "with", "their"};

// The lowest score of a select whose moment and reason hold every query word.
inline constexpr float kKeywordScore = 1.0f;

// One selects row as a query reads it.
struct SelectRow {
  std::int64_t id = 0;  // selects.id
  std::string job_id;
  std::string job_name;
  std::int64_t file_id = 0;  // the file's id within its job in ingest.db
  std::string path;
  std::optional<std::string> moment;
  std::optional<std::string> why;
  std::vector<float> embedding;  // empty unless made by the current model
};

struct ScoredSelect {
  float score = 0.0f;
  SelectRow row;
};

// Splits text into lower-case words: full Unicode lower-casing, then a break at every character
// that is neither Alphabetic nor a number (Nd, Nl, No); apostrophes and hyphens separate too.
std::vector<std::string> text_words(std::string_view text);
// The query's words: text_words without pieces shorter than 2 bytes and without stop words.
// Repeats are kept.
std::vector<std::string> query_words(std::string_view query);

// One row's score: the dot product with the query vector when there is one of the row's length
// (zero otherwise); raised to at least kKeywordScore when there are query words and each of them
// is a word of "moment why" or, when at least 4 bytes long, begins one.
float score_select(const SelectRow& row, const std::vector<float>* query_vector, std::span<const std::string> words);

// Reads every select (ascending id), keeps those of `job_id` when one is given, scores them and
// sorts them in rank order. The query arrives trimmed and not blank; when it cannot be embedded
// (no model) the selects are scored by their words alone.
Result<std::vector<ScoredSelect>> query_selects(SearchState& search, std::string_view query,
                                                std::optional<std::string_view> job_id, const QueryEmbedder& embed);

// The hits of the leading scored selects: id minus selects.id, the select's thumbnail
// ("select-{id}.jpg"), its job and its moment.
std::vector<SearchHit> collect_select_hits(const std::filesystem::path& thumbs_dir,
                                           std::span<const ScoredSelect> scored);

// The search_selects body: every job's selects, as hits in the ranking window. A blank query
// gives none without touching the model or the database.
Result<std::vector<SearchHit>> search_select_hits(SearchState& search, std::string_view query,
                                                  const QueryEmbedder& embed);
// The search_job_selects body: the file ids of one job's selects in the window, in rank order.
Result<std::vector<std::int64_t>> search_job_select_files(SearchState& search, std::string_view job_id,
                                                          std::string_view query, const QueryEmbedder& embed);

}  // namespace tarnwick
