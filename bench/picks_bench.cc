// The picks and the cull view of a large wedding: one culled job of 5,000 photos shot in bursts,
// each with a 384-value embedding, zero to three faces, a thumbnail, and a verdict on every
// fifth photo. BM_DecidePicks decides the picks from the inputs alone. BM_CullView builds the
// view as the page polls it every 4 s (rows from the store file, picks from the cache) and writes
// its JSON text; it must stay under 50 ms. BM_CullViewDecided is the same view when the picks
// must be decided again (after new signals); the commands answer that text as it stands.
// BM_ListCullRows and BM_WriteCullView time the store read and the writer on their own.
//
// BM_SortedCullView and BM_SortedDecision are the same wedding once it is finished and sorted
// into Selects and Others on its working drive (every photo a small RAW file there, with its XMP
// sidecar), through the commands as the loopback door runs them, each to its answer's JSON text:
// cull_view as the page polls it, and one set_cull_state (the same photo rejected and kept in
// turn, so every decision moves it). A decision must answer no slower than the view; its
// counters add the time until the sorted folders have followed it ("in_step_ms") and the CPU
// time of the whole decision, every thread of the process counted ("cpu_ms"), which must stay
// under 100 ms. Run on a release build; the medians are the numbers to read.
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "cull/cull_view.h"
#include "cull/cull_worker.h"
#include "cull/picks.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/store.h"
#include "handoff/in_step.h"
#include "models/registry.h"
#include "platform/credentials.h"
#include "search/selects_sync.h"
#include "util/pool.h"
#include "shot_frames.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr int kPhotos = 5000;
using bench::kDims;
using bench::Photo;
constexpr const char* kJob = "wedding";

// Bursts of 1 to 8 frames around one scene; a frame is its scene plus a little noise.
std::vector<Photo> shoot() {
  bench::ShootDraws d;
  std::vector<Photo> photos;
  std::vector<float> scene(kDims);
  int left = 0;
  while (static_cast<int>(photos.size()) < kPhotos) {
    if (left == 0) {
      for (float& x : scene) x = d.gauss(d.rng);
      left = d.burst(d.rng);
    }
    --left;
    photos.push_back(bench::frame_of(scene, d));
  }
  return photos;
}

std::vector<cull::PickInput> inputs_of(const std::vector<Photo>& photos) {
  std::vector<cull::PickInput> inputs;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    cull::PickInput in;
    in.id = static_cast<std::int64_t>(i);
    in.dated = true;
    in.captured_at = 1750000000 + static_cast<std::int64_t>(i) * 2;
    in.name = "IMG_" + std::to_string(i) + ".CR3";
    in.embedding = photos[i].embedding;
    in.faces = photos[i].faces;
    in.peak = photos[i].peak;
    in.width = 6000;
    in.height = 4000;
    if (i % 5 == 0) in.verdict = cull::PickVerdict{"dance", {"slight tilt"}, static_cast<std::uint8_t>(3 + i % 8)};
    inputs.push_back(std::move(in));
  }
  return inputs;
}

struct Job {
  fs::path dir;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<cull::CullState> cull;
};

// The wedding's job, its photos' signals and thumbnails, and a verdict on every fifth photo, in
// `store`: culled, with `destination` its one folder.
void store_wedding(db::Store& store, const fs::path& destination, const fs::path& previews) {
  const std::vector<Photo> photos = shoot();
  db::NewJob nj;
  nj.id = kJob;
  nj.source = "/media/card";
  nj.source_label = "EOS_DIGITAL";
  nj.folder_name = "Smith Wedding";
  nj.cull = true;
  nj.destinations = {destination.string()};
  std::vector<db::NewJobFile> files;
  for (int i = 0; i < kPhotos; ++i) files.push_back({"DCIM/100EOS/IMG_" + std::to_string(i) + ".CR3", std::nullopt, 1, FileKind::Raw});
  if (!db::insert_job(store, nj, files)) std::abort();
  for (int i = 0; i < kPhotos; ++i) {
    db::CullSignals s;
    s.captured_at = 1750000000 + i * 2;
    s.peak = photos[i].peak;
    s.embedding = photos[i].embedding;
    s.faces = photos[i].faces;
    s.camera = "Canon EOS R5";
    s.lens = "RF24-70mm F2.8 L IS USM";
    s.width = 6000;
    s.height = 4000;
    s.focal_mm = 50;
    s.f_number = 2.8;
    s.exposure = "1/250";
    s.iso = 800;
    if (!db::save_cull_signals(store, kJob, i, s)) std::abort();
    const fs::path thumb = cull::cull_thumb_path(previews, kJob, i);
    if (i == 0) fs::create_directories(thumb.parent_path());
    std::ofstream(thumb) << "jpeg";
  }
  auto done = store.with_conn([](db::Connection& c) {
    return c.exec(
        "UPDATE files SET cull_status = 'done';"
        "UPDATE files SET judge_moment = 'dance', judge_model = 'gemma-4-e4b-it@a69f018d', judge_status = 'done', "
        "judge_keep = 3 + id % 8, judge_issues = '[\"slight tilt\"]', judge_why = 'A warm moment.', "
        "judge_people = 2 WHERE id % 5 = 0;");
  });
  if (!done) std::abort();
}

fs::path bench_folder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  static std::vector<fs::path> to_remove;
  if (to_remove.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const fs::path& d : to_remove) fs::remove_all(d, ec);
    });
  }
  to_remove.push_back(dir);
  return dir;
}

Job& job() {
  static Job j = [] {
    Job out;
    out.dir = bench_folder("tarnwick-picks-bench");
    auto store = db::open_store(out.dir / "data");
    if (!store) std::abort();
    out.store = *store;
    out.cull = cull::new_cull_state({}, models::new_models_state(out.dir / "models"));
    store_wedding(*out.store, out.dir / "backup", out.dir / "previews");
    return out;
  }();
  return j;
}

void BM_DecidePicks(benchmark::State& state) {
  const std::vector<cull::PickInput> inputs = inputs_of(shoot());
  std::size_t stacks = 0;
  for (auto _ : state) {
    cull::CullPicks picks = cull::decide_picks(inputs);
    stacks = picks.stacks.size();
    benchmark::DoNotOptimize(picks);
  }
  state.counters["stacks"] = static_cast<double>(stacks);
}
BENCHMARK(BM_DecidePicks)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void view_bench(benchmark::State& state, bool decide) {
  Job& j = job();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (decide) cull::drop_cull_picks(*j.cull, kJob);
    auto view = cull::build_cull_view(*j.cull, *j.store, j.dir / "previews", kJob, system_clock(), cull::PicksRead::Recent);
    if (!view) {
      state.SkipWithError(view.error().text().c_str());
      return;
    }
    std::string text = cull::write_cull_view(*view);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  if (bytes > 0) state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_CullView(benchmark::State& state) { view_bench(state, false); }
void BM_CullViewDecided(benchmark::State& state) { view_bench(state, true); }
BENCHMARK(BM_CullView)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_CullViewDecided)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

namespace {

// The parts of BM_CullView on their own: reading the rows, and writing a built view.
void BM_ListCullRows(benchmark::State& state) {
  Job& j = job();
  for (auto _ : state) {
    auto rows = db::list_cull_rows(*j.store, kJob);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListCullRows)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_WriteCullView(benchmark::State& state) {
  Job& j = job();
  auto view = cull::build_cull_view(*j.cull, *j.store, j.dir / "previews", kJob);
  if (!view) std::abort();
  for (auto _ : state) {
    std::string text = cull::write_cull_view(*view);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteCullView)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

namespace {

class NullHandle : public platform::AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
};

struct SortedJob;
std::expected<Json, std::string> run(SortedJob& j, std::string_view command, const std::string& args);

// The wedding finished and sorted, in an application state as start-up builds it, with the photo
// search's selects hook installed as the application installs it.
struct SortedJob {
  fs::path dir;
  std::shared_ptr<ThreadPool> blocking = std::make_shared<ThreadPool>("bench-blocking", 2);
  std::shared_ptr<AppState> state;
  NullHandle handle;
  Dispatcher dispatcher{app_commands(), *blocking};
  std::int64_t photo = 0;  // the photo the decisions change
};

// Runs the command on this thread as a door's task does, and gives its answer.
std::expected<Json, std::string> run(SortedJob& j, std::string_view command, const std::string& args) {
  const CommandSpec* spec = j.dispatcher.find(command);
  if (spec == nullptr) std::abort();
  return run_command(*spec, platform::payload_from_text(args), Supplied{j.state.get(), &j.handle});
}

// Where the photo is on the working drive in `place`.
fs::path photo_path(SortedJob& j, std::int64_t id, std::optional<std::string_view> place) {
  static const db::JobRecord record = *db::load_job(*j.state->store, kJob);
  auto path = destination_file_path(j.dir / "SSD", record, "DCIM/100EOS/IMG_" + std::to_string(id) + ".CR3",
                                    FileKind::Raw, place);
  if (!path) std::abort();
  return *path;
}

SortedJob& sorted_job() {
  static SortedJob& j = *[] {
    auto* out = new SortedJob;
    out->dir = bench_folder("tarnwick-sorted-bench");
    const AppFolders folders{out->dir / "data", out->dir / "cache", out->dir / "bin", out->dir / "bin"};
    auto state = setup_app(folders, out->blocking, system_clock(), {platform::memory_credential_store(), nullptr});
    if (!state) std::abort();
    out->state = *state;
    if (auto* search = std::get_if<std::shared_ptr<SearchState>>(&out->state->search); search && *search) {
      install_selects_hook(*search, {});
    }
    const fs::path drive = out->dir / "SSD";
    store_wedding(*out->state->store, drive, out->state->previews_dir);
    // Every photo where the copy put it, and the copies verified: the job is finished.
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path photo = photo_path(*out, i, std::nullopt);
      if (i == 0) fs::create_directories(photo.parent_path());
      std::ofstream(photo) << "raw";
    }
    auto finished = out->state->store->with_conn([](db::Connection& c) {
      return c.exec("UPDATE jobs SET status = 'complete'; UPDATE copies SET status = 'verified';");
    });
    if (!finished) std::abort();
    auto sorted = run(*out, "sort_cull", fmt::format(R"({{"jobId":"{}"}})", kJob));
    if (!sorted || (*sorted)["state"] != "sorted" || (*sorted)["notSorted"] != 0) {
      std::fprintf(stderr, "the wedding did not sort: %s\n", sorted ? sorted->dump().c_str() : sorted.error().c_str());
      std::abort();
    }
    // The first stack's cover, as the page's decision bench takes it.
    auto view = run(*out, "cull_view", fmt::format(R"({{"jobId":"{}"}})", kJob));
    if (!view) std::abort();
    auto read = parse_json_strict(to_json_text(*view));
    if (!read) std::abort();
    out->photo = (*read)["stacks"][0]["bestId"].get<std::int64_t>();
    return out;
  }();
  return j;
}

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_SortedCullView(benchmark::State& state) {
  SortedJob& j = sorted_job();
  const std::string args = fmt::format(R"({{"jobId":"{}"}})", kJob);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = run(j, "cull_view", args);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    const std::string text = to_json_text(*answer);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SortedCullView)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

void BM_SortedDecision(benchmark::State& state) {
  SortedJob& j = sorted_job();
  double cpu = 0;
  double in_step = 0;
  int run_no = 0;
  for (auto _ : state) {
    const bool reject = run_no++ % 2 == 0;
    const double cpu_before = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto answer = run(j, "set_cull_state",
                      fmt::format(R"({{"jobId":"{}","fileId":{},"state":"{}"}})", kJob, j.photo,
                                  reject ? "reject" : "keeper"));
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    const std::string text = to_json_text(*answer);
    benchmark::DoNotOptimize(text);
    const auto answered = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
    // The folders follow the decision: the photo and its sidecar in the place it names.
    handoff::wait_until_in_step(kJob);
    const fs::path placed = photo_path(j, j.photo, reject ? "others" : "selects");
    if (!fs::exists(placed) || !fs::exists(fs::path(placed).replace_extension("xmp"))) {
      state.SkipWithError("the sorted folders did not follow the decision");
      return;
    }
    in_step += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    cpu += process_cpu_ms() - cpu_before;
  }
  state.counters["in_step_ms"] = benchmark::Counter(in_step, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SortedDecision)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
