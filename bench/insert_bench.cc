// Recording a large job: 20,000 files on 3 destinations is 1 + 3 + 20,000 + 60,000 rows in one
// transaction, while the photographer waits for the copy to start. Run at 10,000, 50,000 and
// 200,000 files, so a cost that grows faster than the job shows.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "db/jobs.h"
#include "db/store.h"

namespace {

namespace fs = std::filesystem;

void BM_InsertJob(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  fs::path dir = fs::temp_directory_path() / "tarnwick-insert-bench";
  std::vector<tarnwick::db::NewJobFile> list;
  for (int i = 0; i < files; ++i) {
    tarnwick::db::NewJobFile f;
    f.rel_path = "DCIM/" + std::to_string(100 + i / 1000) + "CANON/IMG_" + std::to_string(i) + (i % 2 ? ".CR3" : ".JPG");
    f.size = 25'000'000;
    f.kind = i % 2 ? tarnwick::FileKind::Raw : tarnwick::FileKind::Jpeg;
    f.paired = i % 2 == 1;
    list.push_back(std::move(f));
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    auto store = tarnwick::db::open_store(dir);
    tarnwick::db::NewJob job;
    job.id = "job-" + std::to_string(n++);
    job.source = "/media/EOS_DIGITAL";
    job.source_label = "EOS_DIGITAL";
    job.folder_name = "Smith Wedding";
    job.gallery = tarnwick::db::JobGallery{"g", "Smith"};
    job.card_number = 1;
    job.destinations = {(dir / "a").string(), (dir / "b").string(), "cloud:box?folder=1&label=Backup"};
    state.ResumeTiming();
    auto r = tarnwick::db::insert_job(**store, job, list);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_InsertJob)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
