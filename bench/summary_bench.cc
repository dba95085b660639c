// The reads of one progress snapshot, which the job screen asks for every 400 ms while a job
// runs, on a large wedding: one job of 20,000 files on three destinations, part way through.
// The job's running totals are counted from its rows the first time a snapshot asks for them
// (BM_FirstSnapshot, once per job and run of the program); every later snapshot reads them.
// BM_JobSummary builds the whole snapshot as the ticker sends it, for jobs of 10,000, 50,000
// and 200,000 files on three destinations, as filled below and with every RAW held by the plan
// (the second argument); it must stay under 20 ms at every size so a tick costs the copy
// nothing noticeable. BM_FirstSnapshot at the same sizes also reports, as "longest_wait_ms",
// the longest another store caller waited for the lock while the first snapshot ran.
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/progress.h"
#include "db/progress_totals.h"
#include "db/store.h"
#include "jobs/registry.h"
#include "jobs/snapshot.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::Result;
using tarnwick::db::Connection;
using tarnwick::db::Store;

constexpr int kFiles = 20000;
constexpr const char* kJob = "job-1";

// A job part way through: the first 80% of the files copied, 75% published, about 2% videos in
// every state, RAW files standing aside for their JPEG partners or held by the plan, a fifth of
// the culled photos placed in selects, and a failure now and then at every stage. With
// `raws_held` every RAW is held by the plan, as on an account whose plan does not publish RAW.
Result<void> fill(Connection& c, int files, bool raws_held) {
  if (auto r = c.exec(R"sql(
        INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status,
                          preview_long_edge, preview_quality, pair_mode, originals, active_ms)
        VALUES ('job-1', '2025-06-01T10:00:00Z', '/media/EOS_DIGITAL', 'EOS_DIGITAL', 'Smith Wedding', 'g',
                'Smith', 'running', 2048, 85, 'jpeg', 'full', 1800000);
        INSERT INTO destinations (job_id, idx, path, role) VALUES
          ('job-1', 0, '/media/a/Weddings', 'full'), ('job-1', 1, 'cloud:box?folder=1&label=Backup', 'full'),
          ('job-1', 2, '/media/selects/Weddings', 'selects');
      )sql");
      !r)
    return r;
  auto file = c.prepare(
      "INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, preview_path, preview_error, "
      "upload_status, upload_error, uploaded_at, video_status, video_sent, video_error, cull_status, cull_place) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  auto copy = c.prepare("INSERT INTO copies (job_id, file_id, dest_idx, status, error) VALUES (?1, ?2, ?3, ?4, ?5)");
  auto original =
      c.prepare("INSERT INTO originals (job_id, key, file_id, rel_path, status, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!file) return tarnwick::fail(file.error());
  if (!copy) return tarnwick::fail(copy.error());
  if (!original) return tarnwick::fail(original.error());

  for (int i = 0; i < files; ++i) {
    const bool video = i % 50 == 0;
    const bool unsupported = !video && i % 97 == 1;
    const bool raw = !video && !unsupported && i % 2 == 1;
    const bool published_range = i < files / 4 * 3;
    const bool copied_range = i < files / 5 * 4;
    const std::string name = "DCIM/" + std::to_string(100 + i / 1000) + "CANON/IMG_" + std::to_string(i);
    std::string kind = video ? "video" : unsupported ? "unsupported" : raw ? "raw" : "jpeg";
    std::string rel_path = name + (video ? ".MP4" : unsupported ? ".PSD" : raw ? ".CR3" : ".JPG");
    std::string preview = "n/a", upload = "n/a", video_status = "n/a", cull = "n/a";
    std::optional<std::string> preview_path, preview_error, upload_error, uploaded_at, video_error, place;
    std::int64_t size = 25'000'000, sent = 0;
    if (video) {
      size = 400'000'000;
      static const char* states[] = {"ready", "ready", "processing", "uploading", "pending", "failed", "plan", "off"};
      video_status = published_range ? states[(i / 50) % 8] : "pending";
      if (video_status == "uploading" || video_status == "failed") sent = size / 3;
      if (video_status == "failed") video_error = "Connection reset";
      if (video_status == "off") video_error = "Video publishing is not part of this account";
    } else if (unsupported) {
      preview = "unsupported";
    } else if (raw) {
      // Pair mode "jpeg": the RAW stands aside; every tenth is held by the plan instead.
      preview = raws_held || i % 20 == 19 ? "plan" : "paired";
      cull = published_range ? "done" : "pending";
    } else {
      preview = published_range ? "done" : "pending";
      upload = published_range ? "done" : "pending";
      if (published_range) {
        preview_path = "/home/p/.cache/com.plumeris.ingest/previews/job-1/" + std::to_string(i) + ".jpg";
        uploaded_at = "2025-06-01T" + std::to_string(10 + i / 3600 % 10) + ":" + std::to_string(10 + i / 60 % 50) +
                      ":" + std::to_string(10 + i % 50) + "Z";
      }
      if (i % 500 == 2) {
        preview = "failed";
        preview_error = "Not a JPEG file";
        upload = "pending";
      } else if (i % 400 == 4) {
        upload = "failed";
        upload_error = "HTTP 502";
      }
      cull = published_range ? "done" : i % 3 ? "pending" : "waiting_model";
    }
    if (cull == "done") place = i % 10 < 2 ? "selects" : "others";

    if (auto r = file->bind(kJob, i, rel_path, size, kind, preview, preview_path, preview_error, upload,
                            upload_error, uploaded_at, video_status, sent, video_error, cull, place);
        !r)
      return r;
    if (auto r = file->run(); !r) return r;
    if (auto r = file->reset(); !r) return r;

    for (int dest = 0; dest < 3; ++dest) {
      std::string status = copied_range ? "verified" : "pending";
      std::optional<std::string> error;
      if (dest == 2 && place != "selects") status = "pending";
      if (dest < 2 && i % 1000 == 7) {
        status = "failed";
        error = "Input/output error";
      }
      if (auto r = copy->bind(kJob, i, dest, status, error); !r) return r;
      if (auto r = copy->run(); !r) return r;
      if (auto r = copy->reset(); !r) return r;
    }

    if (raw && i < files / 5 * 3) {
      const char* status = i % 200 == 3 ? "failed" : i % 7 == 0 ? "uploading" : i < files / 5 * 2 ? "complete" : "pending";
      std::optional<std::string> error;
      if (std::string_view(status) == "failed") error = "RAW original upload failed: HTTP 500";
      if (auto r = original->bind(kJob, "k" + std::to_string(i), i, rel_path, status, error); !r) return r;
      if (auto r = original->run(); !r) return r;
      if (auto r = original->reset(); !r) return r;
    }
  }
  return {};
}

// One store per variant, built on first use in a folder of its own and removed at exit.
class SnapshotStore {
 public:
  SnapshotStore(int files, bool raws_held) {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-summary-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = "cannot make a temporary folder";
      return;
    }
    dir_ = pattern;
    auto store = tarnwick::db::open_store(dir_);
    if (!store) {
      error_ = store.error().text();
      return;
    }
    store_ = *store;
    auto filled = store_->transaction([&](Connection& c) { return fill(c, files, raws_held); });
    if (!filled) error_ = filled.error().text();
  }
  ~SnapshotStore() {
    store_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  Store* store() { return store_.get(); }
  const fs::path& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  std::shared_ptr<Store> store_;
  std::string error_;
};

// One store per (files, RAWs held), made on first use and kept until the program ends.
SnapshotStore& snapshot_store(int files = kFiles, bool raws_held = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<SnapshotStore>> stores;
  auto& slot = stores[{files, raws_held}];
  if (!slot) slot = std::make_unique<SnapshotStore>(files, raws_held);
  return *slot;
}

// Each read of the snapshot, in the order the snapshot makes them.
const std::vector<std::pair<const char*, std::function<bool(Store&)>>>& reads() {
  using namespace tarnwick::db;
  static const std::vector<std::pair<const char*, std::function<bool(Store&)>>> all = {
      {"destination_progress", [](Store& s) { return destination_progress(s, kJob).has_value(); }},
      {"job_file_counts", [](Store& s) { return job_file_counts(s, kJob).has_value(); }},
      {"list_attention_items", [](Store& s) { return list_attention_items(s, kJob, 50).has_value(); }},
      {"originals_summary", [](Store& s) { return originals_summary(s, kJob, OriginalsMode::Full).has_value(); }},
      {"job_active_time", [](Store& s) { return job_active_time(s, kJob).has_value(); }},
      {"recent_published_previews", [](Store& s) { return recent_published_previews(s, kJob).has_value(); }},
      {"list_video_items", [](Store& s) { return list_video_items(s, kJob).has_value(); }},
      {"video_hold_error", [](Store& s) { return video_hold_error(s, kJob).has_value(); }},
  };
  return all;
}

void BM_ProgressSnapshot(benchmark::State& state) {
  auto& fixture = snapshot_store();
  if (fixture.store() == nullptr || !fixture.error().empty()) {
    state.SkipWithError(fixture.error().c_str());
    return;
  }
  for (auto _ : state) {
    for (const auto& [name, read] : reads()) {
      if (!read(*fixture.store())) {
        state.SkipWithError(name);
        return;
      }
    }
  }
}
BENCHMARK(BM_ProgressSnapshot)->Unit(benchmark::kMillisecond);

// The first snapshot of a job in a run of the program, which counts the totals from the rows,
// built as the ticker builds it. A second thread asks the store for nothing over and over, as
// the copy recording its files would, and the longest it waited for the lock is reported.
void BM_FirstSnapshot(benchmark::State& state) {
  auto& fixture = snapshot_store(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (fixture.store() == nullptr || !fixture.error().empty()) {
    state.SkipWithError(fixture.error().c_str());
    return;
  }
  double longest_wait_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = tarnwick::db::open_store(fixture.dir());
    if (!fresh) {
      state.SkipWithError(fresh.error().text().c_str());
      return;
    }
    std::shared_ptr<Store> store = *fresh;
    std::atomic<bool> done = false;
    std::jthread probe([&] {
      while (!done.load()) {
        const auto asked = std::chrono::steady_clock::now();
        (void)store->with_conn([](Connection&) {});
        const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - asked;
        longest_wait_ms = std::max(longest_wait_ms, waited.count());
      }
    });
    state.ResumeTiming();
    auto summary = tarnwick::jobs::build_job_summary(*store, kJob, nullptr, {});
    state.PauseTiming();
    done = true;
    probe.join();
    state.ResumeTiming();
    if (!summary) {
      state.SkipWithError(summary.error().text().c_str());
      return;
    }
  }
  state.counters["longest_wait_ms"] = longest_wait_ms;
}
BENCHMARK(BM_FirstSnapshot)
    ->ArgsProduct({{10000, 50000, 200000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The time this thread has spent on a processor, in milliseconds.
double thread_cpu_ms() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The first snapshot taken apart, each step timed by the thread that makes it: the longest step
// that holds the store lock ("longest_locked_ms": beginning and finishing the count of the
// totals, and each read the snapshot makes, on a connection that has just opened) beside the
// count read without the lock ("unlocked_count_ms"). Unlike the other thread's wait above,
// this is not stretched by the scheduler giving the lock's waiter no core. On a busy machine a
// step may still lose its core part-way; "longest_locked_cpu_ms" is the longest step counted in
// the time the thread ran, which only the step's own work makes longer. The label names the
// step that was longest on both counts. The attention list takes the lock once per batch of
// its items, so its figure is the sum of several holds: more than any one of them.
void BM_FirstSnapshotSteps(benchmark::State& state) {
  auto& fixture = snapshot_store(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (fixture.store() == nullptr || !fixture.error().empty()) {
    state.SkipWithError(fixture.error().c_str());
    return;
  }
  double longest_locked_ms = 0;
  double longest_locked_cpu_ms = 0;
  double unlocked_ms = 0;
  std::string longest_step, longest_cpu_step;
  auto timed = [&](const char* name, auto&& step, bool locked) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    const bool ok = step();
    const double cpu = thread_cpu_ms() - cpu_start;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!locked) {
      unlocked_ms = std::max(unlocked_ms, took.count());
      return ok;
    }
    if (took.count() > longest_locked_ms) {
      longest_locked_ms = took.count();
      longest_step = name;
    }
    if (cpu > longest_locked_cpu_ms) {
      longest_locked_cpu_ms = cpu;
      longest_cpu_step = name;
    }
    return ok;
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = tarnwick::db::open_store(fixture.dir());
    state.ResumeTiming();
    if (!fresh) {
      state.SkipWithError(fresh.error().text().c_str());
      return;
    }
    Store& store = **fresh;
    std::optional<tarnwick::db::TotalsCount> count;
    if (!timed("begin", [&] {
          auto begun = tarnwick::db::TotalsCount::begin(store, kJob);
          if (!begun || !*begun) return false;
          count.emplace(std::move(**begun));
          return true;
        }, true) ||
        !timed("read", [&] { return count->read().has_value(); }, false) ||
        !timed("finish", [&] { return count->finish(store).has_value(); }, true)) {
      state.SkipWithError("the count of the totals failed");
      return;
    }
    for (const auto& [name, read] : reads()) {
      if (!timed(name, [&] { return read(store); }, true)) {
        state.SkipWithError(name);
        return;
      }
    }
  }
  state.SetLabel(longest_step + " / " + longest_cpu_step);
  state.counters["longest_locked_ms"] = longest_locked_ms;
  state.counters["longest_locked_cpu_ms"] = longest_locked_cpu_ms;
  state.counters["unlocked_count_ms"] = unlocked_ms;
}
BENCHMARK(BM_FirstSnapshotSteps)
    ->ArgsProduct({{10000, 50000, 200000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One read alone, to see where the snapshot's time goes.
void BM_SnapshotRead(benchmark::State& state) {
  auto& fixture = snapshot_store();
  if (fixture.store() == nullptr || !fixture.error().empty()) {
    state.SkipWithError(fixture.error().c_str());
    return;
  }
  const auto& [name, read] = reads()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(name);
  for (auto _ : state) {
    if (!read(*fixture.store())) {
      state.SkipWithError(name);
      return;
    }
  }
}
BENCHMARK(BM_SnapshotRead)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

// The snapshot the ticker sends every 400 ms: every read, the run's flags and four rates, made
// into the JSON the window gets. The first build (counting the totals) happens before timing.
void BM_JobSummary(benchmark::State& state) {
  auto& fixture = snapshot_store(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (fixture.store() == nullptr || !fixture.error().empty()) {
    state.SkipWithError(fixture.error().c_str());
    return;
  }
  tarnwick::jobs::JobControl control(3, "/media/EOS_DIGITAL", std::nullopt);
  const double rates[] = {85e6, 12e6, 0, 4e6};
  if (!tarnwick::jobs::build_job_summary(*fixture.store(), kJob, &control, rates)) {
    state.SkipWithError("build_job_summary failed");
    return;
  }
  for (auto _ : state) {
    auto summary = tarnwick::jobs::build_job_summary(*fixture.store(), kJob, &control, rates);
    if (!summary) {
      state.SkipWithError(summary.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_JobSummary)
    ->ArgsProduct({{10000, 50000, 200000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
