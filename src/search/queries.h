// Text queries over the search index: the ranking window that the folder photo search and the
// selects search share, the hit record the search window shows, the folder photo search itself,
// and the way back from a hit's id to its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_db.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

class ThreadPool;

// A best score at or above this opens the strong window; a hit below it is weak. Scores are
// cosine similarities of unit vectors, compared in single precision.
inline constexpr float kStrongScore = 0.5f;
inline constexpr std::size_t kStrongWindowHits = 60;
// Without a strong best score only close neighbours are shown, and only a few of them.
inline constexpr float kWeakFloor = 0.35f;
inline constexpr std::size_t kWeakWindowHits = 12;

// One result as the search window shows it. A folder photo's id is its photos.id (positive); a
// select's is minus its selects.id, so the id alone says which table to look in, and ids are
// never given out twice, so an old hit never names another photo.
struct SearchHit {
  std::int64_t id = 0;
  std::string path;
  std::string name;  // the path's final component, or the whole path when it has none
  float score = 0.0f;
  std::optional<std::string> thumb;          // none when the thumbnail file is missing
  std::optional<std::string> thumb_version;  // the thumbnail's write time in ms since 1970
  bool weak = false;                         // score below kStrongScore
  // Only selects hits carry these.
  std::optional<std::string> job_id;
  std::optional<std::string> job_name;
  std::optional<std::string> moment;
  bool operator==(const SearchHit&) const = default;
};

struct HitWindow {
  float floor = kWeakFloor;
  std::size_t max_hits = kWeakWindowHits;
  bool operator==(const HitWindow&) const = default;
};

// The window for scores sorted best first: floor 0.5 and 60 hits when the best is at least 0.5,
// otherwise (no scores, or a best below 0.5 or NaN) floor 0.35 and 12 hits.
HitWindow hit_limits(std::span<const float> sorted_scores);
// How many of the sorted scores the window shows: the leading run at or above its floor, cut to
// its count. With a strong best every hit is at least 0.5; otherwise every hit is weak.
std::size_t hits_in_window(std::span<const float> sorted_scores);

// The rank order of every search: higher score first, NaN after every number, and equal scores
// (NaN among them) by ascending id. A total order, so sorting with it is well defined whatever
// the scores are, and the result never depends on the order rows were read in.
bool ranks_before(float score_a, std::int64_t id_a, float score_b, std::int64_t id_b);

// A cached vector's place in the ranking.
struct RankedPhoto {
  float score = 0.0f;
  std::size_t index = 0;  // row of the cache
};

// Scores every cached vector against the query and gives the best `keep` of them in rank order
// (ranks_before, and by row for two rows of one id). Each score is exactly dot_in_order's,
// whichever kernel and however many threads make it, so the ranking and its ties are those of
// the plain loop. The tiles are shared out among the calling thread and jobs posted to
// `helpers` (the command pool; none: this thread alone), no more threads in all than the
// processors this process may use, and at most four, which is as many as memory feeds.
std::vector<RankedPhoto> rank_photo_vectors(std::span<const float> query, const PhotoMatrix& photos, std::size_t keep,
                                            ThreadPool* helpers = nullptr);
// The same over a list of vectors, laid out as the cache lays them out.
std::vector<RankedPhoto> rank_photo_vectors(std::span<const float> query, const std::vector<PhotoVector>& vectors,
                                            std::size_t keep);

// The hits of the leading ranked entries, each with its name and thumbnail ("{id}.jpg"); the
// thumbnails of entries not given are never examined.
std::vector<SearchHit> collect_photo_hits(const std::filesystem::path& thumbs_dir, const PhotoMatrix& photos,
                                          std::span<const RankedPhoto> ranked);

// The hit's name: the final component of the path, or the whole path when it has none ("/",
// a path ending in "..").
std::string hit_name(std::string_view path);

struct HitThumbnail {
  std::optional<std::string> thumb;
  std::optional<std::string> version;
};
// The thumbnail `file_name` ("{id}.jpg" or "select-{id}.jpg") in the thumbnails folder: its path
// when it exists, and its last write time as whole milliseconds since 1970 in decimal digits,
// which the page appends to the address so a rewritten thumbnail is fetched again. Both none
// when the file cannot be examined; the version is also none for a time before 1970.
HitThumbnail hit_thumbnail(const std::filesystem::path& thumbs_dir, std::string_view file_name);

// A score as JSON: the shortest decimal that reads back as the same single-precision value
// (0.62f is 0.62, not the 0.6200000047683716 of its double), null when not finite.
Json score_json(float score);
// The hits as a JSON array; each object's keys are id, path, name, score, thumb, thumbVersion,
// weak, then jobId, jobName and moment only when present. thumb and thumbVersion are always
// written, as null when absent.
Json search_hits_json(std::span<const SearchHit> hits);
// The same as text.
std::string serialize_search_hit(std::span<const SearchHit> hits);

// Turns a trimmed, non-blank query into its vector.
using QueryEmbedder = std::function<Result<std::vector<float>>(std::string_view)>;
// Through the shared search model: load_search_embedder, then embed_query. The embedder is let
// go as soon as the vector is made.
QueryEmbedder model_query_embedder(SearchState& search);

// The current model's photo vectors in id order, loaded from search.db on the first call after
// the cache was emptied and shared from then on. The "vectors" lock is held while the rows are
// read (the connection inside it), so two searches never load twice; a failed load leaves the
// cache empty.
Result<std::shared_ptr<const PhotoMatrix>> cached_photo_vectors(SearchState& search);

// The search_photos body. A blank query gives no hits without touching the model, the cache or
// the database. Otherwise the query is embedded (the embedder's error is the answer), scored
// against every cached vector (with `helpers` as rank_photo_vectors takes them), and the
// window's hits come back in rank order with their thumbnails; only those hits' thumbnails are
// examined.
Result<std::vector<SearchHit>> query_photos(SearchState& search, std::string_view query, ThreadPool* helpers = nullptr);
Result<std::vector<SearchHit>> query_photos(SearchState& search, std::string_view query, const QueryEmbedder& embed,
                                            ThreadPool* helpers = nullptr);

// The stored path of a hit: a photos row for an id of zero or more (and for the smallest 64-bit
// value, which has no positive counterpart), else the selects row of minus the id. "That photo
// is no longer in the search index" when the row is gone.
Result<std::string> hit_path(SearchState& search, std::int64_t id);

}  // namespace tarnwick
