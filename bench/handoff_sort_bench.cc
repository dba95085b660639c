// Sorting the working copy of a large wedding: one culled job of 5,000 photos (2,500 RAW files
// with their JPEGs; HANDOFF_BENCH_PHOTOS asks for another size) on one disk, a third of them
// keepers. BM_SortJob sorts it into Selects and
// Others (every photo moves, each RAW writes its sidecar); between runs the decisions are
// turned round, so each run moves every photo again and RAW sidecars move with their photos.
// BM_StatusSorted is the status the page polls every 4 s once the job is sorted: it must not
// touch the photos; BM_StatusLooked is the one made after the job's folders moved, which looks
// for every photo. The counter to read is photos/s. BM_ReadsBesideSort sorts as BM_SortJob does
// while another thread makes the page's reads one after the other (what the hand-off poll reads
// before it answers a kept status: the job's write count, the job and its destinations; and the
// job state every snapshot reads); its counters are the slowest of those reads and their count.
// BM_PollBesideARunningJob is the poll of the sorted job while another job runs, whose ticker
// stores its run time between any two polls; its counter "made" is the statuses those polls made.
// Run on a release build, with the folder on the disk to measure in HANDOFF_BENCH_DIR (default:
// the temporary folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cull/cull_view.h"
#include "cull/picks.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/job_state.h"
#include "db/jobs.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "handoff/kept_status.h"
#include "models/registry.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

// RAW and JPEG pairs of the job.
int pairs() {
  static const int n = [] {
    const char* photos = std::getenv("HANDOFF_BENCH_PHOTOS");
    const int asked = photos != nullptr ? std::atoi(photos) : 0;
    return asked >= 2 ? asked / 2 : 2500;
  }();
  return n;
}
constexpr const char* kJob = "wedding";

struct Bench {
  fs::path dir;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<cull::CullState> cull = cull::new_cull_state({}, models::new_models_state("/nowhere"));
  std::vector<std::string> destinations;
  fs::path previews;  // held here: a HandoffJob only refers to it

  Bench() {
    const char* base = std::getenv("HANDOFF_BENCH_DIR");
    std::string pattern = ((base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "handoff-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    store = *db::open_store(dir / "data");
    destinations = {(dir / "work").string()};
    previews = dir / "previews";
    db::NewJob job;
    job.id = kJob;
    job.source = "/media/card";
    job.source_label = "EOS R5";
    job.folder_name = "Wedding";
    job.cull = true;
    job.destinations = destinations;
    std::vector<db::NewJobFile> files;
    const std::string bytes(64 * 1024, 'x');
    for (int i = 0; i < pairs(); ++i) {
      for (const auto& [ext, kind] : {std::pair{".CR3", FileKind::Raw}, std::pair{".JPG", FileKind::Jpeg}}) {
        const std::string name = "DCIM/100EOS5D/IMG_" + std::to_string(10000 + i) + ext;
        files.push_back({name, std::nullopt, bytes.size(), kind});
        const fs::path path = dir / "work/Wedding" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
      }
    }
    (void)db::insert_job(*store, job, files);
    (void)store->with_conn([](db::Connection& c) {
      return c.exec("UPDATE jobs SET status = 'complete'; UPDATE copies SET status = 'verified';"
                    "UPDATE files SET cull_status = 'done', cull_override = CASE WHEN id % 6 < 2 THEN 'keeper' "
                    "ELSE 'look' END");
    });
    for (int i = 0; i < 2 * pairs(); ++i) {
      db::CullSignals signals;
      signals.captured_at = 1700000000 + i / 2 * 60;
      signals.peak = 1.0;
      signals.width = 6000;
      signals.height = 4000;
      signals.faces = std::vector<db::FaceSignal>{};
      (void)db::save_cull_signals(*store, kJob, i, signals);
    }
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  handoff::HandoffJob job(const db::JobRecord& record, bool look = false) const {
    return handoff::HandoffJob{*store, destinations, record, *cull, previews, look};
  }

  // Turns every decision round, so the next sort moves every photo again.
  void turn_decisions() {
    (void)store->with_conn([](db::Connection& c) {
      return c.exec("UPDATE files SET cull_override = CASE cull_override WHEN 'keeper' THEN 'look' ELSE 'keeper' END");
    });
    cull::drop_cull_picks(*cull, kJob);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_SortJob(benchmark::State& state) {
  Bench& b = bench();
  const auto record = *db::load_job(*b.store, kJob);
  for (auto _ : state) {
    state.PauseTiming();
    b.turn_decisions();
    state.ResumeTiming();
    auto sorted = handoff::sort_into_places(b.job(record));
    if (!sorted || !sorted->problems.empty() || sorted->not_sorted != 0) {
      state.SkipWithError("the sort did not place every photo");
      return;
    }
  }
  state.counters["photos/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2 * pairs(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SortJob)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_StatusSorted(benchmark::State& state) {
  Bench& b = bench();
  const auto record = *db::load_job(*b.store, kJob);
  (void)handoff::sort_into_places(b.job(record));
  for (auto _ : state) {
    auto status = handoff::handoff_status(b.job(record));
    if (!status || status->sort_pending) {
      state.SkipWithError("the sorted job still has work");
      return;
    }
  }
  state.counters["photos/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2 * pairs(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusSorted)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

void BM_StatusLooked(benchmark::State& state) {
  Bench& b = bench();
  const auto record = *db::load_job(*b.store, kJob);
  (void)handoff::sort_into_places(b.job(record));
  for (auto _ : state) {
    auto status = handoff::handoff_status(b.job(record, true));
    if (!status || status->sort_pending || status->not_sorted != 0) {
      state.SkipWithError("the sorted job still has work");
      return;
    }
  }
  state.counters["photos/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2 * pairs(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusLooked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PollBesideARunningJob(benchmark::State& state) {
  Bench& b = bench();
  static const bool added = [&] {
    db::NewJob other;
    other.id = "running";
    other.source = "/media/card2";
    other.source_label = "EOS R6";
    other.folder_name = "Reception";
    other.destinations = {(b.dir / "work2").string()};
    return db::insert_job(*b.store, other, {{"DCIM/IMG_0001.JPG", std::nullopt, 1, FileKind::Jpeg}}).has_value();
  }();
  if (!added) {
    state.SkipWithError("the running job could not be added");
    return;
  }
  const auto record = *db::load_job(*b.store, kJob);
  (void)handoff::sort_into_places(b.job(record));
  handoff::KeptStatuses kept;
  std::int64_t made = 0;
  const auto make = [&](const handoff::HandoffJob& in) {
    ++made;
    return handoff::handoff_status(in);
  };
  // The first statuses stamp the job's cull times.
  for (int i = 0; i < 3; ++i) (void)handoff::poll_status(kept, b.job(record), make, system_clock(), nullptr);
  made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)b.store->with_conn([](db::Connection& c) {
      return c.run("UPDATE jobs SET active_ms = active_ms + 400, copy_ms = copy_ms + 400 WHERE id = 'running'");
    });
    state.ResumeTiming();
    auto status = handoff::poll_status(kept, b.job(record), make, system_clock(), nullptr);
    if (!status || status->state != "sorted") {
      state.SkipWithError("the poll did not answer the sorted job");
      return;
    }
  }
  state.counters["made"] = static_cast<double>(made);
}
BENCHMARK(BM_PollBesideARunningJob)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseRealTime();

void BM_ReadsBesideSort(benchmark::State& state) {
  Bench& b = bench();
  const auto record = *db::load_job(*b.store, kJob);
  double slowest_ms = 0;
  double slowest_poll_ms = 0;   // the write count, the job and its destinations
  double slowest_state_ms = 0;  // the job state
  std::int64_t reads = 0;
  using Ms = std::chrono::duration<double, std::milli>;
  for (auto _ : state) {
    state.PauseTiming();
    b.turn_decisions();
    state.ResumeTiming();
    std::atomic<bool> sorting{true};
    std::thread reader([&] {
      while (sorting.load()) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(b.store->job_writes(kJob));
        const bool polled = db::load_job(*b.store, kJob) && db::destination_paths(*b.store, kJob);
        const auto between = std::chrono::steady_clock::now();
        const bool read = polled && db::read_job_state(*b.store, kJob);
        const auto end = std::chrono::steady_clock::now();
        if (!read) return;
        slowest_ms = std::max(slowest_ms, Ms(end - start).count());
        slowest_poll_ms = std::max(slowest_poll_ms, Ms(between - start).count());
        slowest_state_ms = std::max(slowest_state_ms, Ms(end - between).count());
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto sorted = handoff::sort_into_places(b.job(record));
    sorting.store(false);
    reader.join();
    if (!sorted || !sorted->problems.empty() || sorted->not_sorted != 0) {
      state.SkipWithError("the sort did not place every photo");
      return;
    }
  }
  state.counters["slowest read ms"] = slowest_ms;
  state.counters["slowest poll ms"] = slowest_poll_ms;
  state.counters["slowest state ms"] = slowest_state_ms;
  state.counters["reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_ReadsBesideSort)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
