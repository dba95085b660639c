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
#include "util/cpu.h"
#include "util/pool.h"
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

namespace {

// Tiles per share of the scoring: 512 rows, a megabyte of 512-value vectors, which is worth a
// taking and few enough that the threads finish close together.
constexpr std::size_t kTilesPerShare = 8;
// The scoring waits on memory: beyond about this many threads at once, more only wait with it.
constexpr std::size_t kMostScoringThreads = 4;

// The rank order, and the row for two rows of one id, so that it is total even over a list that
// repeats an id (the cache never does: its ids are those of photos rows).
struct RanksBefore {
  const PhotoMatrix* photos;
  bool operator()(const RankedPhoto& a, const RankedPhoto& b) const {
    const std::int64_t id_a = photos->id(a.index);
    const std::int64_t id_b = photos->id(b.index);
    if (ranks_before(a.score, id_a, b.score, id_b)) return true;
    if (ranks_before(b.score, id_b, a.score, id_a)) return false;
    return a.index < b.index;
  }
};

// The best `keep` rows that one thread scored, as a heap whose front ranks last. Each thread has
// its own, on a cache line of its own.
class alignas(64) Leaders {
 public:
  Leaders(const PhotoMatrix& photos, std::size_t keep) : order_{&photos}, keep_(keep) { heap_.reserve(keep); }

  void offer(float score, std::size_t row) {
    const RankedPhoto entry{score, row};
    if (heap_.size() < keep_) {
      heap_.push_back(entry);
      std::push_heap(heap_.begin(), heap_.end(), order_);
      return;
    }
    // Nearly every row scores below the last leader, which the plain comparison settles; a NaN
    // fails it and goes through the whole order.
    if (score < heap_.front().score || !order_(entry, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), order_);
    heap_.back() = entry;
    std::push_heap(heap_.begin(), heap_.end(), order_);
  }

  const std::vector<RankedPhoto>& entries() const { return heap_; }

 private:
  RanksBefore order_;
  std::size_t keep_;
  std::vector<RankedPhoto> heap_;
};

// Helpers besides the calling thread: none for a single share or without a pool.
std::size_t scoring_helpers(const ThreadPool* pool, std::size_t shares) {
  if (pool == nullptr || shares < 2) return 0;
  const std::size_t threads = std::min<std::size_t>({usable_processors(), kMostScoringThreads, shares});
  return std::min(threads - 1, pool->size());
}

}  // namespace

std::vector<RankedPhoto> rank_photo_vectors(std::span<const float> query, const PhotoMatrix& photos, std::size_t keep,
                                            ThreadPool* helpers) {
  if (keep == 0 || photos.empty()) return {};
  const std::size_t tiles = photos.tiles();
  const std::size_t shares = (tiles + kTilesPerShare - 1) / kTilesPerShare;
  const std::size_t helper_count = scoring_helpers(helpers, shares);
  std::vector<Leaders> leaders;
  leaders.reserve(helper_count + 1);
  for (std::size_t i = 0; i <= helper_count; ++i) leaders.emplace_back(photos, keep);
  share_work(helpers, helper_count, shares, [&](std::size_t worker, std::size_t share) {
    Leaders& mine = leaders[worker];
    float scores[PhotoMatrix::kTileRows];
    const std::size_t end = std::min(tiles, (share + 1) * kTilesPerShare);
    for (std::size_t tile = share * kTilesPerShare; tile < end; ++tile) {
      photos.score_tile(query, tile, scores);
      const std::size_t first = tile * PhotoMatrix::kTileRows;
      const std::size_t rows = std::min(PhotoMatrix::kTileRows, photos.size() - first);
      for (std::size_t r = 0; r < rows; ++r) mine.offer(scores[r], first + r);
    }
  });
  // A leader of all the rows leads the rows its thread scored, so it is among the threads'
  // leaders; and as the order is total, the same ones come out whichever thread took which tiles.
  std::vector<RankedPhoto> ranked;
  for (const auto& mine : leaders) ranked.insert(ranked.end(), mine.entries().begin(), mine.entries().end());
  std::sort(ranked.begin(), ranked.end(), RanksBefore{&photos});
  ranked.resize(std::min(keep, ranked.size()));
  return ranked;
}

std::vector<RankedPhoto> rank_photo_vectors(std::span<const float> query, const std::vector<PhotoVector>& vectors,
                                            std::size_t keep) {
  return rank_photo_vectors(query, PhotoMatrix(vectors), keep);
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

Result<std::shared_ptr<const PhotoMatrix>> cached_photo_vectors(SearchState& search) {
  std::lock_guard lock(search.vectors_mutex);
  if (!search.vectors) {
    // Each row goes into the tiles as it is read, so the vectors are never held twice.
    auto photos = std::make_shared<PhotoMatrix>();
    auto loaded = read_photo_vectors(search, [&](PhotoVector row) { photos->add(std::move(row)); });
    if (!loaded) return fail(loaded.error());
    search.vectors = std::move(photos);
  }
  return search.vectors;
}

Result<std::vector<SearchHit>> query_photos(SearchState& search, std::string_view query, ThreadPool* helpers) {
  return query_photos(search, query, model_query_embedder(search), helpers);
}

Result<std::vector<SearchHit>> query_photos(SearchState& search, std::string_view query, const QueryEmbedder& embed,
                                            ThreadPool* helpers) {
  const std::string trimmed = trim_unicode(query);
  if (trimmed.empty()) return std::vector<SearchHit>{};
  auto vector = embed(trimmed);
  if (!vector) return fail(vector.error());
  auto cached = cached_photo_vectors(search);
  if (!cached) return fail(cached.error());
  const PhotoMatrix& photos = **cached;

  // No window holds more than the strong one.
  const auto ranked = rank_photo_vectors(*vector, photos, kStrongWindowHits, helpers);
  std::vector<float> scores(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) scores[i] = ranked[i].score;
  const std::size_t count = hits_in_window(scores);
  return collect_photo_hits(search.thumbs_dir, photos, std::span(ranked).first(count));
}

std::vector<SearchHit> collect_photo_hits(const fs::path& thumbs_dir, const PhotoMatrix& photos,
                                          std::span<const RankedPhoto> ranked) {
  std::vector<SearchHit> hits;
  hits.reserve(ranked.size());
  for (const auto& r : ranked) {
    SearchHit hit;
    hit.id = photos.id(r.index);
    hit.path = photos.path(r.index);
    hit.name = hit_name(hit.path);
    auto thumbnail = hit_thumbnail(thumbs_dir, fmt::format("{}.jpg", hit.id));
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
