// From the photographer's click to a stored, registered job: start_job on a card of 10,000
// files whose capture dates an earlier scan left in the facts cache, with a date-range filter
// (so the dates are needed), one local destination and a job folder. Each repetition times one
// start; the median is the figure to compare with the one-second goal.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <thread>

#include "app/setup.h"
#include "jobs/create.h"
#include "jobs/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr int kFiles = 10000;
constexpr int kFolders = 100;

class QuietHandle : public platform::AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
};

struct Bench {
  fs::path dir = fs::temp_directory_path() / "tarnwick-start-job-bench";
  std::shared_ptr<ThreadPool> blocking = std::make_shared<ThreadPool>("bench-blocking", 4);
  std::shared_ptr<AppState> state;
  QuietHandle handle;

  Bench() {
    fs::remove_all(dir);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path folder = dir / "card" / "DCIM" / (std::to_string(100 + i % kFolders) + "CANON");
      if (i < kFolders) fs::create_directories(folder);
      std::ofstream(folder / ("IMG_" + std::to_string(i) + (i % 2 ? ".CR3" : ".JPG"))) << "not a photo";
    }
    fs::create_directories(dir / "backup");
    auto made = setup_app(AppFolders{dir / "data", dir / "cache", std::nullopt, std::nullopt}, blocking, system_clock());
    if (!made) throw std::runtime_error(made.error().text());
    state = *made;
    // A run that ends at once: the bench measures the start, not the copy.
    state->pipeline.run = [&s = *state](platform::AppHandle&, const jobs::JobRun& run, std::stop_token) {
      (void)jobs::begin_run(*s.store, run.job_id);
      (void)jobs::end_run(*s.store, run.job_id, *run.control, "complete", 0);
    };
  }
  ~Bench() {
    state.reset();
    fs::remove_all(dir);
  }

  StartJob request() const {
    StartJob r;
    r.source = (dir / "card").string();
    r.source_label = "EOS_DIGITAL";
    r.destinations = {(dir / "backup").string()};
    r.preview_long_edge = 2048;
    r.preview_quality = 85;
    r.pair_mode = "jpeg";
    r.job_name = "Smith Wedding";
    r.filters.range = TimeRange{0, 4'000'000'000};
    return r;
  }
};

void BM_StartJobCachedFacts(benchmark::State& bench_state) {
  Bench bench;
  const StartJob request = bench.request();
  // The scan the page made before the click: it leaves every capture date in the cache.
  auto warm = read_job_source(request.source, request.filters, false, *bench.state->facts, bench.state->face_counter);
  if (!warm || warm->files.size() != kFiles) {
    bench_state.SkipWithError("the source could not be read ahead");
    return;
  }
  for (auto _ : bench_state) {
    auto id = start_job(*bench.state, bench.handle, request, built_in_creation_hooks());
    bench_state.PauseTiming();
    if (!id) {
      bench_state.SkipWithError(id.error().text().c_str());
      break;
    }
    // The next start needs the card free again.
    for (auto control = jobs::job_control(*bench.state, *id); control && control->running.load();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bench_state.ResumeTiming();
  }
}
BENCHMARK(BM_StartJobCachedFacts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
