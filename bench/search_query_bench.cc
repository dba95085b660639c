// One photo search over 10,000 and 100,000 cached 512-value vectors, from the moment the query
// is embedded: the cache, the scores, the ranking, the window and its hits. Goal: a median under
// 50 ms, and no slower than the yardstick beside it in the same run: the plainest loop of our own
// over the same vectors (one dot product after another, nothing ranked). The query shares its
// scoring with a command pool of the application's size, using as many threads as the processors
// it is given allow (taskset), so one pinned processor measures one thread.
//
// The peer a photographer has at hand, numpy on OpenBLAS, is timed over the same vectors by
// bench/search_query_bench.sh, which writes them with `search_query_bench --write_vectors=FILE`:
// the query's 512 values, then every photo's, as this processor's 32-bit floats.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "search/queries.h"
#include "search/search_db.h"
#include "util/pool.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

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
  std::vector<std::vector<float>> rows;  // the same vectors one by one, for the yardstick and the peer

  explicit Index(std::size_t photos) {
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
    auto cached = std::make_shared<PhotoMatrix>();
    rows.reserve(photos);
    for (std::size_t i = 0; i < photos; ++i) {
      std::vector<float> v(kDimensions);
      for (auto& x : v) x = normal(random);
      if (i % 1000 == 0) {
        for (std::size_t k = 0; k < kDimensions; ++k) v[k] = v[k] * 0.03f + query[k];
      }
      rows.push_back(unit(std::move(v)));
      cached->add({static_cast<std::int64_t>(i + 1), rows.back(), fmt::format("/srv/photos/{:03}/{:06}.jpg", i % 40, i)});
    }
    search->vectors = std::move(cached);
  }
  ~Index() {
    search.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// One index per size, built on first use and kept for the run.
Index& index(std::int64_t photos) {
  static std::map<std::int64_t, std::unique_ptr<Index>> built;
  auto& slot = built[photos];
  if (!slot) slot = std::make_unique<Index>(static_cast<std::size_t>(photos));
  return *slot;
}

// The application's command pool, whose idle workers a query's scoring is shared with.
ThreadPool& command_pool() {
  static ThreadPool pool("commands", 8);
  return pool;
}

void BM_SearchPhotos(benchmark::State& state) {
  auto& idx = index(state.range(0));
  const QueryEmbedder embedded = [&](std::string_view) -> Result<std::vector<float>> { return idx.query; };
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = query_photos(*idx.search, "first dance", embedded, &command_pool());
    if (!found) {
      state.SkipWithError(found.error().text().c_str());
      break;
    }
    hits = found->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// The yardstick: every dot product one after another, each summed from its first value on.
void BM_PlainDotLoop(benchmark::State& state) {
  auto& idx = index(state.range(0));
  const auto& vectors = idx.rows;
  std::vector<float> scores(vectors.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      const auto& v = vectors[i];
      float sum = 0.0f;
      for (std::size_t k = 0; k < v.size(); ++k) sum += idx.query[k] * v[k];
      scores[i] = sum;
    }
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
}

// Each size's query beside its yardstick, so the two are measured in the same minute.
BENCHMARK(BM_SearchPhotos)->Arg(10'000)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainDotLoop)->Arg(10'000)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchPhotos)->Arg(100'000)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainDotLoop)->Arg(100'000)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// The query and the 100,000 photos' vectors (those of 10,000 are the first of them) for the peer.
int write_vectors(const char* file) {
  const auto& idx = index(100'000);
  std::FILE* out = std::fopen(file, "wb");
  if (out == nullptr) {
    std::perror(file);
    return 1;
  }
  bool written = std::fwrite(idx.query.data(), sizeof(float), kDimensions, out) == kDimensions;
  for (const auto& row : idx.rows) written = written && std::fwrite(row.data(), sizeof(float), kDimensions, out) == kDimensions;
  if (std::fclose(out) != 0 || !written) {
    std::perror(file);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write_vectors=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWrite)) return tarnwick::write_vectors(argv[1] + kWrite.size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
