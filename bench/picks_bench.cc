// The picks and the cull view of a large wedding: one culled job of 5,000 photos shot in bursts,
// each with a 384-value embedding, zero to three faces, a thumbnail, and a verdict on every
// fifth photo. BM_DecidePicks decides the picks from the inputs alone. BM_CullView builds the
// view as the page polls it every 4 s (rows from the store file, picks from the cache) and writes
// its JSON text; it must stay under 50 ms. BM_CullViewDecided is the same view when the picks
// must be decided again (after new signals), and BM_CullViewCommandValue adds the JSON value the
// command table answers. BM_ListCullRows and BM_WriteCullView time the store read and the
// writer on their own. Run on a release build; the medians are the numbers to read.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cull/cull_view.h"
#include "cull/cull_worker.h"
#include "cull/picks.h"
#include "db/cull.h"
#include "db/jobs.h"
#include "db/store.h"
#include "models/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr int kPhotos = 5000;
constexpr int kDims = 384;
constexpr const char* kJob = "wedding";

struct Photo {
  std::vector<float> embedding;
  std::vector<db::FaceSignal> faces;
  double peak = 1;
};

// Bursts of 1 to 8 frames around one scene; a frame is its scene plus a little noise.
std::vector<Photo> shoot() {
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0, 1);
  std::uniform_int_distribution<int> burst(1, 8);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Photo> photos;
  std::vector<float> scene(kDims);
  int left = 0;
  while (static_cast<int>(photos.size()) < kPhotos) {
    if (left == 0) {
      for (float& x : scene) x = gauss(rng);
      left = burst(rng);
    }
    --left;
    Photo p;
    p.embedding.resize(kDims);
    for (int i = 0; i < kDims; ++i) p.embedding[i] = scene[i] + 0.25F * gauss(rng);
    const int faces = static_cast<int>(unit(rng) * 4);
    for (int f = 0; f < faces; ++f) {
      db::FaceSignal face;
      face.area = 0.003 + 0.05 * unit(rng);
      face.sharp = 50 + 100 * unit(rng);
      face.blink = static_cast<float>(unit(rng) * 0.8);
      face.smile = static_cast<float>(unit(rng));
      face.box = {0.1, 0.1, 0.2, 0.2};
      p.faces.push_back(face);
    }
    p.peak = 20 + 200 * unit(rng);
    photos.push_back(std::move(p));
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

Job& job() {
  static Job j = [] {
    Job out;
    out.dir = fs::temp_directory_path() / ("tarnwick-picks-bench-" + std::to_string(::getpid()));
    fs::remove_all(out.dir);
    fs::create_directories(out.dir);
    static fs::path to_remove = out.dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(to_remove, ec);
    });
    auto store = db::open_store(out.dir / "data");
    if (!store) std::abort();
    out.store = *store;
    out.cull = cull::new_cull_state({}, models::new_models_state(out.dir / "models"));

    const std::vector<Photo> photos = shoot();
    db::NewJob nj;
    nj.id = kJob;
    nj.source = "/media/card";
    nj.source_label = "EOS_DIGITAL";
    nj.folder_name = "Smith Wedding";
    nj.cull = true;
    nj.destinations = {(out.dir / "backup").string()};
    std::vector<db::NewJobFile> files;
    for (int i = 0; i < kPhotos; ++i) files.push_back({"DCIM/100EOS/IMG_" + std::to_string(i) + ".CR3", std::nullopt, 1, FileKind::Raw});
    if (!db::insert_job(*out.store, nj, files)) std::abort();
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
      if (!db::save_cull_signals(*out.store, kJob, i, s)) std::abort();
      const fs::path thumb = cull::cull_thumb_path(out.dir / "previews", kJob, i);
      if (i == 0) fs::create_directories(thumb.parent_path());
      std::ofstream(thumb) << "jpeg";
    }
    auto done = out.store->with_conn([](db::Connection& c) {
      return c.exec(
          "UPDATE files SET cull_status = 'done';"
          "UPDATE files SET judge_moment = 'dance', judge_model = 'gemma-4-e4b-it@a69f018d', judge_status = 'done', "
          "judge_keep = 3 + id % 8, judge_issues = '[\"slight tilt\"]', judge_why = 'A warm moment.', "
          "judge_people = 2 WHERE id % 5 = 0;");
    });
    if (!done) std::abort();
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

void view_bench(benchmark::State& state, bool decide, bool value) {
  Job& j = job();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (decide) cull::drop_cull_picks(*j.cull, kJob);
    auto view = cull::build_cull_view(*j.cull, *j.store, j.dir / "previews", kJob);
    if (!view) {
      state.SkipWithError(view.error().text().c_str());
      return;
    }
    if (value) {
      Json v = cull::cull_view_json(*view);
      benchmark::DoNotOptimize(v);
    } else {
      std::string text = cull::write_cull_view(*view);
      bytes = text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  if (bytes > 0) state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_CullView(benchmark::State& state) { view_bench(state, false, false); }
void BM_CullViewDecided(benchmark::State& state) { view_bench(state, true, false); }
void BM_CullViewCommandValue(benchmark::State& state) { view_bench(state, false, true); }
BENCHMARK(BM_CullView)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_CullViewDecided)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_CullViewCommandValue)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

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
