#include "search/queries.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "search/catalogue.h"
#include "search/embedder.h"
#include "search/index_store.h"
#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;

HitWindow hit_limits(std::span<const float> sorted_scores) {
  // A NaN best fails the comparison and so takes the weak window.
  if (!sorted_scores.empty() && sorted_scores.front() >= kStrongScore) return {kStrongScore, kStrongWindowHits};
  return {kWeakFloor, kWeakWindowHits};
}

std::size_t hits_in_window(std::span<const float> sorted_scores) {
  const HitWindow window = hit_limits(sorted_scores);
  std::size_t count = 0;
  while (count < sorted_scores.size() && count < window.max_hits && sorted_scores[count] >= window.floor) ++count;
  return count;
}

bool ranks_before(float score_a, std::int64_t id_a, float score_b, std::int64_t id_b) {
  const bool nan_a = std::isnan(score_a);
  const bool nan_b = std::isnan(score_b);
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && score_a != score_b) return score_a > score_b;
  return id_a < id_b;
}

float dot_in_order(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t k = 0; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

namespace {

// Scores every vector with dot_in_order. Over 100,000 vectors of 512 values the scan is bound by
// reading the 200 MB of vectors; scoring two vectors side by side, as this once did, was slower
// still, since GCC packs the two sums into one register and shuffles it on every step.
void score_all(std::span<const float> query, const std::vector<PhotoVector>& vectors, std::vector<float>& scores) {
  scores.resize(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) scores[i] = dot_in_order(query, vectors[i].values);
}

}  // namespace

std::vector<RankedPhoto> rank_photo_vectors(std::span<const float> query, const std::vector<PhotoVector>& vectors,
                                            std::size_t keep) {
  std::vector<float> scores;
  score_all(query, vectors, scores);
  std::vector<RankedPhoto> ranked(vectors.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = {scores[i], i};
  // Only the best `keep` are ever shown; the order is total, so the partial sort gives the same
  // leaders as sorting everything.
  const std::size_t kept = std::min(keep, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                    [&](const RankedPhoto& a, const RankedPhoto& b) {
                      return ranks_before(a.score, vectors[a.index].id, b.score, vectors[b.index].id);
                    });
  ranked.resize(kept);
  return ranked;
}

std::string hit_name(std::string_view path) {
  std::string_view rest = path;
  // Trailing separators and "." components name nothing of their own.
  for (;;) {
    if (rest.size() > 1 && rest.ends_with('/')) {
      rest.remove_suffix(1);
    } else if (rest == "." || rest.ends_with("/.")) {
      rest.remove_suffix(1);
    } else {
      break;
    }
  }
  const auto slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "..") return std::string(path);
  return std::string(last);
}

HitThumbnail hit_thumbnail(const fs::path& thumbs_dir, std::string_view file_name) {
  const fs::path path = thumbs_dir / file_name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  HitThumbnail out;
  out.thumb = path.string();
  if (st.st_mtim.tv_sec >= 0) {
    out.version = fmt::format("{}", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  }
  return out;
}

Json score_json(float score) {
  if (!std::isfinite(score)) return Json(nullptr);
  // fmt writes a float as the shortest decimal that reads back as that float. The JSON writer
  // holds doubles and writes the shortest decimal of the double, so the value given to it is the
  // double nearest that short decimal, whose own shortest form is the same text.
  const std::string text = fmt::format("{}", score);
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return Json(value);
}

Json search_hits_json(std::span<const SearchHit> hits) {
  Json out = Json::array();
  for (const auto& hit : hits) {
    Json h = Json::object();
    h["id"] = hit.id;
    h["path"] = hit.path;
    h["name"] = hit.name;
    h["score"] = score_json(hit.score);
    h["thumb"] = hit.thumb ? Json(*hit.thumb) : Json(nullptr);
    h["thumbVersion"] = hit.thumb_version ? Json(*hit.thumb_version) : Json(nullptr);
    h["weak"] = hit.weak;
    if (hit.job_id) h["jobId"] = *hit.job_id;
    if (hit.job_name) h["jobName"] = *hit.job_name;
    if (hit.moment) h["moment"] = *hit.moment;
    out.push_back(std::move(h));
  }
  return out;
}

std::string serialize_search_hit(std::span<const SearchHit> hits) {
  return to_json_text(search_hits_json(hits));
}

QueryEmbedder model_query_embedder(SearchState& search) {
  return [&search](std::string_view query) -> Result<std::vector<float>> {
    auto embedder = load_search_embedder(search);
    if (!embedder) return fail(embedder.error());
    return embed_query(**embedder, query);
  };
}

Result<std::shared_ptr<const std::vector<PhotoVector>>> cached_photo_vectors(SearchState& search) {
  std::lock_guard lock(search.vectors_mutex);
  if (!search.vectors) {
    auto loaded = load_photo_vectors(search);
    if (!loaded) return fail(loaded.error());
    search.vectors = std::make_shared<const std::vector<PhotoVector>>(std::move(*loaded));
  }
  return search.vectors;
}

Result<std::vector<SearchHit>> query_photos(SearchState& search, std::string_view query) {
  return query_photos(search, query, model_query_embedder(search));
}

Result<std::vector<SearchHit>> query_photos(SearchState& search, std::string_view query, const QueryEmbedder& embed) {
  const std::string trimmed = trim_unicode(query);
  if (trimmed.empty()) return std::vector<SearchHit>{};
  auto vector = embed(trimmed);
  if (!vector) return fail(vector.error());
  auto cached = cached_photo_vectors(search);
  if (!cached) return fail(cached.error());
  const std::vector<PhotoVector>& vectors = **cached;

  // No window holds more than the strong one.
  const auto ranked = rank_photo_vectors(*vector, vectors, kStrongWindowHits);
  std::vector<float> scores(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) scores[i] = ranked[i].score;
  const std::size_t count = hits_in_window(scores);
  return collect_photo_hits(search.thumbs_dir, vectors, std::span(ranked).first(count));
}

std::vector<SearchHit> collect_photo_hits(const fs::path& thumbs_dir, const std::vector<PhotoVector>& vectors,
                                          std::span<const RankedPhoto> ranked) {
  std::vector<SearchHit> hits;
  hits.reserve(ranked.size());
  for (const auto& r : ranked) {
    const PhotoVector& entry = vectors[r.index];
    SearchHit hit;
    hit.id = entry.id;
    hit.path = entry.path;
    hit.name = hit_name(entry.path);
    auto thumbnail = hit_thumbnail(thumbs_dir, fmt::format("{}.jpg", entry.id));
    hit.thumb = std::move(thumbnail.thumb);
    hit.thumb_version = std::move(thumbnail.version);
    hit.score = r.score;
    hit.weak = r.score < kStrongScore;
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<std::string> hit_path(SearchState& search, std::int64_t id) {
  // The smallest id has no positive counterpart, so it is read as a photo id (and finds none).
  const bool photo = id >= 0 || id == std::numeric_limits<std::int64_t>::min();
  const std::string_view sql = photo ? "SELECT path FROM photos WHERE id = ?" : "SELECT path FROM selects WHERE id = ?";
  const std::int64_t row = photo ? id : -id;
  return search.with_conn([&](db::Connection& c) -> Result<std::string> {
    auto path = c.first<std::string>(sql, row);
    if (!path) return fail(path.error());
    if (!*path) return fail(AppError::msg("That photo is no longer in the search index"));
    return std::move(**path);
  });
}

}  // namespace tarnwick
