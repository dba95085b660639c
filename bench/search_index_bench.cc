// Indexing the last 10,000 photos of a search index that holds 10,000, 100,000 or 500,000: the
// worker's own loop (a batch of waiting rows after the last batch, then each vector stored)
// against its peer, the same UPDATEs by id with nothing around them. Indexing must stay linear:
// the two rates stay within 1.5x of each other at every size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/index_store.h"
#include "search/search_db.h"
#include "util/text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Rows left waiting before each timed pass, and the number behind both photos/s counters. An index
// must hold at least this many photos: at 10,000 the first waiting id is 1 and every row waits; at
// 500,000 it is 490,001.
constexpr int kWaiting = 10'000;

// A search database in its own temporary folder, removed with it. Rows below first_waiting hold an
// embedding; those from it onward are the ones each pass fills.
struct Index {
  fs::path dir;
  std::shared_ptr<SearchState> search;
  std::int64_t first_waiting = 0;

  explicit Index(int photos) {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-index-bench-XXXXXX").string();
    // mkdtemp writes the folder's final name over the X's in place, so the pattern must be a
    // mutable string.
    dir = ::mkdtemp(pattern.data());
    search = open_search_db({}, dir, dir / "cache").value();
    const auto blob = encode_embedding(std::vector<float>(512, 0.044f));
    first_waiting = photos - kWaiting + 1;
    auto filled = search->with_conn([&](db::Connection& c) -> Result<void> {
      // One transaction spans the whole fill, sparing a commit per row. The photos name folder 1,
      // so this insert must be the first into a new database.
      if (auto b = c.exec("BEGIN; INSERT INTO folders (path, added_at) VALUES ('/srv/photos', '2025-03-01T09:30:05Z')");
          !b)
        return b;
      auto insert = c.prepare("INSERT INTO photos (folder_id, path, size, modified, embedding, model) VALUES (1, ?, 1, 1, ?, ?)");
      if (!insert) return fail(insert.error());
      for (int i = 1; i <= photos; ++i) {
        std::optional<std::vector<std::uint8_t>> embedding;
        // Left empty, the optional stores NULL, which marks the row as waiting.
        if (i < first_waiting) embedding = blob;
        if (auto r = insert->bind(fmt::format("/srv/photos/{:06}.jpg", i), embedding, std::string(kSearchModelId)); !r)
          return r;
        if (auto s = insert->run(); !s) return s;
        if (auto s = insert->reset(); !s) return s;
      }
      return c.exec("COMMIT");
    });
    if (!filled) throw std::runtime_error(filled.error().text());
  }
  ~Index() {
    // The database is let go before the folder that holds it is deleted.
    search.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void wait_again() {
    auto r = search->with_conn([&](db::Connection& c) {
      // Clears only the embedding, so rows from an earlier pass keep their other columns.
      return c.run("UPDATE photos SET embedding = NULL WHERE id >= ?", first_waiting);
    });
    if (!r) throw std::runtime_error(r.error().text());
  }
};

const std::vector<float>& vector() {
  static const std::vector<float> v(512, 0.044f);
  return v;
}

void BM_IndexLastPhotos(benchmark::State& state) {
  Index index(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    index.wait_again();
    state.ResumeTiming();
    // Ids start at 1, so 0 lies before every row. Each stored row moves this forward, and the next
    // batch resumes there.
    std::int64_t after = 0;
    for (;;) {
      auto batch = next_photo_batch(*index.search, after);
      if (!batch) throw std::runtime_error(batch.error().text());
      if (batch->empty()) break;
      for (const auto& row : *batch) {
        if (auto r = store_photo_embedding(*index.search, row.id, vector()); !r) throw std::runtime_error(r.error().text());
        after = row.id;
      }
    }
  }
  // The count is per iteration: the library multiplies it by the iterations and divides by the
  // timed total, so 500 ms a pass reads as 20,000 photos/s.
  state.counters["photos/s"] = benchmark::Counter(kWaiting, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_IndexLastPhotosRawUpdates(benchmark::State& state) {
  Index index(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    index.wait_again();
    state.ResumeTiming();
    auto r = index.search->with_conn([&](db::Connection& c) -> Result<void> {
      auto update = c.prepare("UPDATE photos SET embedding = ?, model = ?, error = NULL, indexed_at = ? WHERE id = ?");
      if (!update) return fail(update.error());
      // Covers the same ids as the worker's loop, without looking for them, and encodes the vector
      // anew for each row.
      for (std::int64_t id = index.first_waiting; id < index.first_waiting + kWaiting; ++id) {
        if (auto b = update->bind(encode_embedding(vector()), std::string(kSearchModelId), now_rfc3339(), id); !b) return b;
        if (auto s = update->run(); !s) return s;
        if (auto s = update->reset(); !s) return s;
      }
      return {};
    });
    if (!r) throw std::runtime_error(r.error().text());
  }
  state.counters["photos/s"] = benchmark::Counter(kWaiting, benchmark::Counter::kIsIterationInvariantRate);
}

// A fixed iteration count spares the library's trial runs, each of which would build the whole
// index again.
BENCHMARK(BM_IndexLastPhotos)->Arg(10'000)->Arg(100'000)->Arg(500'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndexLastPhotosRawUpdates)->Arg(10'000)->Arg(100'000)->Arg(500'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarnwick
