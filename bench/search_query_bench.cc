// One photo search over 100,000 cached 512-value vectors, from the moment the query is embedded:
// the cache, the scores, the ranking, the window and its hits. Goal: a median under 50 ms. Beside
// it, in the same run, the plainest loop of our own over the same vectors (one dot product after
// another, nothing ranked), as the yardstick.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "search/queries.h"
#include "search/search_db.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPhotos = 100'000;
constexpr std::size_t kDimensions = 512;

std::vector<float> unit(std::vector<float> v) {
  float norm = 0.0f;
  for (float x : v) norm += x * x;
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

struct Index {
  fs::path dir;
  std::shared_ptr<SearchState> search;
  std::vector<float> query;

  Index() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto opened = open_search_db({}, dir, dir / "cache");
    if (!opened) throw std::runtime_error(opened.error().text());
    search = *opened;

    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    std::vector<float> q(kDimensions);
    for (auto& x : q) x = normal(random);
    query = unit(q);
    // Unrelated photos score near zero; every 1,000th lies close to the query, so the strong
    // window fills and its hits are built, as for a query that finds something.
    auto vectors = std::make_shared<std::vector<PhotoVector>>();
    vectors->reserve(kPhotos);
    for (std::size_t i = 0; i < kPhotos; ++i) {
      std::vector<float> v(kDimensions);
      for (auto& x : v) x = normal(random);
      if (i % 1000 == 0) {
        for (std::size_t k = 0; k < kDimensions; ++k) v[k] = v[k] * 0.03f + query[k];
      }
      vectors->push_back({static_cast<std::int64_t>(i + 1), unit(std::move(v)),
                          fmt::format("/srv/photos/{:03}/{:06}.jpg", i % 40, i)});
    }
    search->vectors = std::move(vectors);
  }
  ~Index() {
    search.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Index& index() {
  static Index built;
  return built;
}

void BM_SearchPhotos100k(benchmark::State& state) {
  auto& idx = index();
  const QueryEmbedder embedded = [&](std::string_view) -> Result<std::vector<float>> { return idx.query; };
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = query_photos(*idx.search, "first dance", embedded);
    if (!found) {
      state.SkipWithError(found.error().text().c_str());
      break;
    }
    hits = found->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchPhotos100k)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// The yardstick: every dot product one after another, each summed from its first value on.
void BM_PlainDotLoop100k(benchmark::State& state) {
  auto& idx = index();
  const auto& vectors = *idx.search->vectors;
  std::vector<float> scores(vectors.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      const auto& v = vectors[i].values;
      float sum = 0.0f;
      for (std::size_t k = 0; k < v.size(); ++k) sum += idx.query[k] * v[k];
      scores[i] = sum;
    }
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainDotLoop100k)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tarnwick
