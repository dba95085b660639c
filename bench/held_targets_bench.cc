// A start of a job whose files land in the destination root reads the target paths that
// unfinished jobs still owe that root. The store holds 3 stopped jobs of 20,000 files each with
// every copy pending and 10 finished jobs of 20,000 files each with every copy verified, all to
// the same folder: the reading must grow with the owed copies, not with the whole history.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "db/jobs.h"
#include "db/store.h"
#include "jobs/name_claims.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr int kFiles = 20000;
constexpr int kOwing = 3;
constexpr int kFinished = 10;

void BM_TargetsHeldByUnfinishedJobs(benchmark::State& bench_state) {
  const fs::path dir = fs::temp_directory_path() / "tarnwick-held-targets-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "backup");
  auto store = db::open_store(dir / "data");
  if (!store) {
    bench_state.SkipWithError(store.error().text().c_str());
    return;
  }
  std::vector<db::NewJobFile> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back({"DCIM/" + std::to_string(100 + i / 1000) + "CANON/IMG_" + std::to_string(i) + ".JPG",
                     std::nullopt, 1000, FileKind::Jpeg, false, std::nullopt});
  }
  for (int j = 0; j < kOwing + kFinished; ++j) {
    db::NewJob job;
    job.id = "job" + std::to_string(j);
    job.source = "/card";
    job.source_label = "EOS";
    job.destinations = {(dir / "backup").string()};
    if (auto r = db::insert_job(**store, job, files); !r) {
      bench_state.SkipWithError(r.error().text().c_str());
      return;
    }
    const bool finished = j >= kOwing;
    (void)(*store)->with_conn([&](db::Connection& c) -> Result<void> {
      if (auto r = c.run("UPDATE jobs SET status = ?2 WHERE id = ?1", job.id, finished ? "complete" : "stopped"); !r) return r;
      if (!finished) return {};
      return c.run("UPDATE copies SET status = 'verified' WHERE job_id = ?1", job.id);
    });
  }
  std::size_t held = 0;
  for (auto _ : bench_state) {
    auto targets = jobs::targets_held_by_unfinished_jobs(**store, {(dir / "backup").string()});
    if (!targets) {
      bench_state.SkipWithError(targets.error().text().c_str());
      break;
    }
    held = targets->begin()->second.size();
  }
  bench_state.counters["held"] = static_cast<double>(held);
  store->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_TargetsHeldByUnfinishedJobs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
