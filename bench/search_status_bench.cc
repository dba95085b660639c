// The search status over an index of 100,000 photos in 40 folders: what the worker pays after
// every photo it indexes and the window pays when its search view opens.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/index_store.h"
#include "search/search_db.h"
#include "search/status.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Times the status snapshot and its serialising against a throwaway search database. The
// constructor fills a fresh temporary folder's database in one transaction, the benchmark then
// only reads it, and the destructor deletes the folder.
struct Index {
  fs::path dir;
  std::shared_ptr<SearchState> search;

  Index(int folders, int photos) {
    // mkdtemp writes the final name over the X's, so it needs a mutable string.
    std::string pattern = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    search = open_search_db({}, dir, dir / "cache").value();
    // 512 values of 0.044 give a length of about 0.996, close to a unit vector; every indexed row
    // shares this blob.
    const auto blob = encode_embedding(std::vector<float>(512, 0.044f));
    auto filled = search->with_conn([&](db::Connection& c) -> Result<void> {
      if (auto b = c.exec("BEGIN"); !b) return b;
      for (int f = 0; f < folders; ++f) {
        auto r = c.run("INSERT INTO folders (path, added_at) VALUES (?, '2025-03-01T09:30:05Z')",
                       fmt::format("/srv/photos/{:03}", f));
        if (!r) return r;
      }
      auto insert = c.prepare(
          "INSERT INTO photos (folder_id, path, size, modified, embedding, error, model) VALUES (?, ?, 1, 1, ?, ?, ?)");
      if (!insert) return fail(insert.error());
      for (int i = 0; i < photos; ++i) {
        // The two remainders are independent, so all four mixes occur: row 1 has only an
        // embedding, row 4 neither, row 0 only an error, row 97 both.
        const bool indexed = i % 4 != 0;
        const bool failed = i % 97 == 0;
        std::optional<std::vector<std::uint8_t>> embedding;
        if (indexed) embedding = blob;
        std::optional<std::string> error;
        if (failed) error = "The photo model returned an unusable result";
        // Expects folder ids to count from 1 in insertion order: photo 41 gets folder 2, whose
        // path ends in 001.
        auto r = insert->bind(std::int64_t{i % folders + 1}, fmt::format("/srv/photos/{:03}/{:06}.jpg", i % folders, i),
                              embedding, error, std::string(kSearchModelId));
        if (!r) return r;
        if (auto s = insert->run(); !s) return s;
        if (auto s = insert->reset(); !s) return s;
      }
      return c.exec("COMMIT");
    });
    if (!filled) throw std::runtime_error(filled.error().text());
  }
  ~Index() {
    // Lets go of the database before its folder is deleted; the error code keeps remove_all from
    // throwing inside a destructor.
    search.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The snapshot behind search_status and every "search-status" event, serialised as sent.
// Goal: under 20 ms with 100,000 rows.
void BM_SearchStatus100k(benchmark::State& state) {
  // Built before the loop, so filling 100,000 rows stays out of the measured time.
  Index index(40, 100'000);
  for (auto _ : state) {
    auto status = search_status_snapshot(*index.search);
    if (!status) {
      state.SkipWithError(status.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(serialize_search_status(*status));
  }
}
BENCHMARK(BM_SearchStatus100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
