/*
 * Ranks the selects of culled jobs against a typed query and hands back the leading ones as hits
 * or as file ids. Both searches trim the query and pass it to query_selects, which embeds it,
 * reads the rows, scores each one and sorts them. The ranking window is cut from that sorted list,
 * so the sort has to come first. Query and row text go through the same word splitter, which is
 * what lets their words be compared byte for byte.
 */
#include "search/selects_search.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "search/catalogue.h"
#include "search/index_store.h"
#include "util/text.h"

namespace tarnwick {
namespace {

// Judges by Unicode property instead of by ASCII range, so letters without case, many vowel signs
// and characters such as "½" stay inside a word.
bool is_word_character(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(code)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Compares exact bytes, so the word must already be in lower case, as text_words leaves it: "The"
// would not be found.
bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Every select, lowest id first, so that equal scores keep a fixed order. The vector is read
// only when the current model made it.
constexpr std::string_view kSelectsQuery =
    "SELECT id, job_id, job_name, file_id, path, moment, why, CASE WHEN model = ?1 THEN embedding END "
    "FROM selects ORDER BY id";

Result<std::vector<SelectRow>> read_selects(SearchState& search, std::optional<std::string_view> job_id) {
  return search.with_conn([&](db::Connection& c) -> Result<std::vector<SelectRow>> {
    std::vector<SelectRow> rows;
    auto r = c.each_row(
        kSelectsQuery,
        [&](const db::Statement& statement) -> Result<void> {
          // The reads below follow the column order of kSelectsQuery; a column moved or added
          // there has to move here too.
          db::RowReader read(statement);
          SelectRow row;
          row.id = read.next<std::int64_t>();
          row.job_id = read.next<std::string>();
          row.job_name = read.next<std::string>();
          row.file_id = read.next<std::int64_t>();
          row.path = read.next<std::string>();
          row.moment = read.next<std::optional<std::string>>();
          row.why = read.next<std::optional<std::string>>();
          auto blob = read.next<std::optional<std::vector<std::uint8_t>>>();
          // Checked once after all eight reads and before any value is used, so a column that
          // could not be read ends the row here.
          if (auto ok = read.status(); !ok) return ok;
          // Another job's rows are passed over before their vectors are decoded.
          if (job_id && row.job_id != *job_id) return {};
          if (blob) {
            // Only whole 4-byte values are decoded: a blob of 10 bytes is read as its first 8. A
            // blob that still cannot be decoded fails the whole read, not just this row.
            auto values = decode_embedding(std::span(*blob).first(blob->size() - blob->size() % 4));
            if (!values) return fail(values.error());
            row.embedding = std::move(*values);
          }
          rows.push_back(std::move(row));
          return {};
        },
        kSearchModelId);
    if (!r) return fail(r.error());
    return rows;
  });
}

// The window's share of the scored selects.
std::span<const ScoredSelect> in_window(const std::vector<ScoredSelect>& scored) {
  // No window holds more than the strong one, so only that many scores are looked at.
  std::vector<float> scores;
  for (std::size_t i = 0; i < scored.size() && i < kStrongWindowHits; ++i) scores.push_back(scored[i].score);
  // Needs `scored` in rank order, and a count no larger than the number of scores passed in. The
  // result points into `scored`, which must outlive it.
  return std::span(scored).first(hits_in_window(scores));
}

}  // namespace

std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> words;
  std::u32string word;
  auto finish = [&] {
    // The empty check keeps runs of separators from producing empty words: "Bride's first-dance"
    // gives "bride", "s", "first" and "dance".
    if (!word.empty()) words.push_back(encode_utf8(word));
    word.clear();
  };
  for (char32_t c : decode_utf8_lossy(unicode_lower(text))) {
    if (is_word_character(c)) {
      word.push_back(c);
    } else {
      finish();
    }
  }
  // The last word has no separator after it, so it would be lost without this call.
  finish();
  return words;
}

std::vector<std::string> query_words(std::string_view query) {
  auto words = text_words(query);
  // The size is in bytes, so "a" goes while a lone "é", 2 bytes in UTF-8, stays. A query such as
  // "the" ends up with no words at all, and its scores then rest on the vector alone.
  std::erase_if(words, [](const std::string& w) { return w.size() < 2 || is_stop_word(w); });
  return words;
}

float score_select(const SelectRow& row, const std::vector<float>* query_vector, std::span<const std::string> words) {
  float score = 0.0f;
  // A row without a vector from the current model has an empty embedding; its length differs from
  // the query's, and the score stays 0.
  if (query_vector != nullptr && query_vector->size() == row.embedding.size()) {
    score = dot_in_order(*query_vector, row.embedding);
  }
  // With no words the loop below would find nothing missing and lift every row to the keyword
  // score.
  if (words.empty()) return score;

  // The space keeps the last word of the moment from running into the first word of the reason.
  const auto pieces = text_words(fmt::format("{} {}", row.moment.value_or(""), row.why.value_or("")));
  // The set holds views into the strings of `pieces`, so `pieces` must stay alive and unchanged
  // while the set is used.
  const std::unordered_set<std::string_view> set(pieces.begin(), pieces.end());
  for (const auto& word : words) {
    if (set.contains(word)) continue;
    // Longer words also find the words they begin ("danc" finds "dancing"); short ones only
    // themselves, or "bri" would find every "bride".
    const bool begins_one = word.size() >= 4 && std::any_of(set.begin(), set.end(), [&](std::string_view piece) {
                              return piece.starts_with(word);
                            });
    // One missing word is enough to lose the lift: "first kiss" against the moment "First dance"
    // keeps only its vector score.
    if (!begins_one) return score;
  }
  // Above the keyword score a vector's own score stands; a NaN gives way to it.
  return score > kKeywordScore ? score : kKeywordScore;
}

Result<std::vector<ScoredSelect>> query_selects(SearchState& search, std::string_view query,
                                                std::optional<std::string_view> job_id, const QueryEmbedder& embed) {
  // Without a model the words still find what the judge described; the loader's failure is not
  // this search's.
  std::optional<std::vector<float>> query_vector;
  if (auto v = embed(query); v) query_vector = std::move(*v);

  auto rows = read_selects(search, job_id);
  if (!rows) return fail(rows.error());

  const auto words = query_words(query);
  std::vector<ScoredSelect> scored;
  scored.reserve(rows->size());
  for (auto& row : *rows) {
    const float score = score_select(row, query_vector ? &*query_vector : nullptr, words);
    // The row is moved out of `rows` here, so its score has to be computed first.
    scored.push_back({score, std::move(row)});
  }
  // std::sort may reorder equal elements, so the ids take part in the comparison.
  std::sort(scored.begin(), scored.end(), [](const ScoredSelect& a, const ScoredSelect& b) {
    return ranks_before(a.score, a.row.id, b.score, b.row.id);
  });
  return scored;
}

std::vector<SearchHit> collect_select_hits(const std::filesystem::path& thumbs_dir,
                                           std::span<const ScoredSelect> scored) {
  std::vector<SearchHit> hits;
  hits.reserve(scored.size());
  for (const auto& s : scored) {
    SearchHit hit;
    // Select 12 goes out as hit -12, while its thumbnail name below keeps the plain number,
    // "select-12.jpg".
    hit.id = -s.row.id;
    hit.path = s.row.path;
    hit.name = hit_name(s.row.path);
    auto thumbnail = hit_thumbnail(thumbs_dir, fmt::format("select-{}.jpg", s.row.id));
    hit.thumb = std::move(thumbnail.thumb);
    hit.thumb_version = std::move(thumbnail.version);
    hit.score = s.score;
    // A weak hit is only marked here; shortening the list is the work of in_window.
    hit.weak = s.score < kStrongScore;
    hit.job_id = s.row.job_id;
    hit.job_name = s.row.job_name;
    hit.moment = s.row.moment;
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<std::vector<SearchHit>> search_select_hits(SearchState& search, std::string_view query,
                                                  const QueryEmbedder& embed) {
  const std::string trimmed = trim_unicode(query);
  if (trimmed.empty()) return std::vector<SearchHit>{};
  auto scored = query_selects(search, trimmed, std::nullopt, embed);
  if (!scored) return fail(scored.error());
  // The window only views `scored`; the hits copy what they need from it before it goes out of
  // scope.
  return collect_select_hits(search.thumbs_dir, in_window(*scored));
}

Result<std::vector<std::int64_t>> search_job_select_files(SearchState& search, std::string_view job_id,
                                                          std::string_view query, const QueryEmbedder& embed) {
  const std::string trimmed = trim_unicode(query);
  if (trimmed.empty()) return std::vector<std::int64_t>{};
  auto scored = query_selects(search, trimmed, job_id, embed);
  if (!scored) return fail(scored.error());
  std::vector<std::int64_t> files;
  // Other jobs' rows were dropped during the read, so the window is measured on this job's scores
  // alone. A file id is written once per select row, in rank order.
  for (const auto& s : in_window(*scored)) files.push_back(s.row.file_id);
  return files;
}

}  // namespace tarnwick
