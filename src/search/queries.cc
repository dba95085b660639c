#include "search/queries.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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

// Four single-precision values side by side: one step of four dot products at once. GCC's
// vector types compile to SSE on x86-64 and to NEON on arm64, each operation on every lane
// rounded as the scalar one is.
using Lanes = float __attribute__((vector_size(16)));
using LanePicks = std::int32_t __attribute__((vector_size(16)));

Lanes load_lanes(const float* values) {
  Lanes v;
  std::memcpy(&v, values, sizeof v);
  return v;
}

// Four values of four vectors, row by row, turned into the k-th value of each of them, column
// by column.
void transpose(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  const Lanes ab_low = __builtin_shuffle(a, b, LanePicks{0, 4, 1, 5});
  const Lanes cd_low = __builtin_shuffle(c, d, LanePicks{0, 4, 1, 5});
  const Lanes ab_high = __builtin_shuffle(a, b, LanePicks{2, 6, 3, 7});
  const Lanes cd_high = __builtin_shuffle(c, d, LanePicks{2, 6, 3, 7});
  a = __builtin_shuffle(ab_low, cd_low, LanePicks{0, 1, 4, 5});
  b = __builtin_shuffle(ab_low, cd_low, LanePicks{2, 3, 6, 7});
  c = __builtin_shuffle(ab_high, cd_high, LanePicks{0, 1, 4, 5});
  d = __builtin_shuffle(ab_high, cd_high, LanePicks{2, 3, 6, 7});
}

// Eight vectors scored at once, each of at least `length` values: eight sums, each built as
// dot_in_order builds it (from zero, one product added after another from the first value on),
// so every score is bit for bit dot_in_order's. One sum alone waits on its previous add at every
// step; eight independent ones keep the processor busy, which made a query over 100,000 vectors
// of 512 values twice as fast. More lanes than eight gained nothing.
constexpr std::size_t kScoredTogether = 8;
void score_eight(const Lanes* query_lanes, const float* const* values, std::size_t length, float* scores) {
  Lanes first = {};
  Lanes second = {};
  std::size_t k = 0;
  for (; k + 4 <= length; k += 4) {
    Lanes a = load_lanes(values[0] + k), b = load_lanes(values[1] + k), c = load_lanes(values[2] + k),
          d = load_lanes(values[3] + k);
    Lanes e = load_lanes(values[4] + k), f = load_lanes(values[5] + k), g = load_lanes(values[6] + k),
          h = load_lanes(values[7] + k);
    transpose(a, b, c, d);
    transpose(e, f, g, h);
    first = first + query_lanes[k] * a;
    second = second + query_lanes[k] * e;
    first = first + query_lanes[k + 1] * b;
    second = second + query_lanes[k + 1] * f;
    first = first + query_lanes[k + 2] * c;
    second = second + query_lanes[k + 2] * g;
    first = first + query_lanes[k + 3] * d;
    second = second + query_lanes[k + 3] * h;
  }
  for (; k < length; ++k) {
    first = first + query_lanes[k] * Lanes{values[0][k], values[1][k], values[2][k], values[3][k]};
    second = second + query_lanes[k] * Lanes{values[4][k], values[5][k], values[6][k], values[7][k]};
  }
  std::memcpy(scores, &first, sizeof first);
  std::memcpy(scores + 4, &second, sizeof second);
}

// Scores every vector exactly as dot_in_order does: eight at a time where eight in a row are at
// least as long as the query (every vector of the current model), one by one elsewhere. The
// lanes are explicit four-value vectors, filled by a transpose; left to pack separate scalar sums
// itself, GCC shuffled them on every step and made two lanes slower than one.
void score_all(std::span<const float> query, const std::vector<PhotoVector>& vectors, std::vector<float>& scores) {
  const std::size_t n = vectors.size();
  scores.resize(n);
  std::vector<Lanes> query_lanes(query.size());
  for (std::size_t k = 0; k < query.size(); ++k) query_lanes[k] = Lanes{} + query[k];
  std::size_t i = 0;
  for (; i + kScoredTogether <= n; i += kScoredTogether) {
    const float* values[kScoredTogether];
    bool full = true;
    for (std::size_t lane = 0; lane < kScoredTogether; ++lane) {
      values[lane] = vectors[i + lane].values.data();
      full = full && vectors[i + lane].values.size() >= query.size();
    }
    if (full) {
      score_eight(query_lanes.data(), values, query.size(), scores.data() + i);
    } else {
      for (std::size_t lane = 0; lane < kScoredTogether; ++lane) {
        scores[i + lane] = dot_in_order(query, vectors[i + lane].values);
      }
    }
  }
  for (; i < n; ++i) scores[i] = dot_in_order(query, vectors[i].values);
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
