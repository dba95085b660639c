// The judge pass over a culled wedding, from culled to sorted, with a judge that answers at once:
// what is left is the application's own work around each verdict (choosing what to ask, storing
// the answer, deciding the picks again, the hand-off's status after each cycle and the sort once
// the judge is done). Jobs of 600, 5,000 and 20,000 photos shot in bursts (a 384-value embedding,
// zero to three faces, a RAW file on the working drive each); the judge gives every photo a keep
// score from its number, so a weak keeper is demoted and the next of its stack comes forward.
// BM_JudgePass/N runs one whole pass on a fresh job of N photos and reports the time per verdict
// ("us_per_verdict"), which must not grow with the job, beside the verdicts, the judging cycles
// and the time spent in the hand-off's status and sort; "us_per_verdict_unsorted" leaves out the
// one sort at the end, which moves every photo and writes every RAW photo's sidecar, so on a disk
// it is mostly the disk's. Run on a release build, with the job's folder on the disk to measure
// in JUDGE_BENCH_DIR (default: the temporary folder).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cull/cull_state.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/jobs.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "judge/judge_pass.h"
#include "models/registry.h"
#include "shot_frames.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

using bench::kDims;
using bench::Photo;
constexpr const char* kJob = "wedding";

// Bursts of 1 to 8 frames around one scene; a frame is its scene plus a little noise. Three
// bursts in ten go back to one of the last twenty scenes a little moved (the couple shot again
// at the same spot), so keepers of different stacks repeat one another.
std::vector<Photo> shoot(int count) {
  bench::ShootDraws d;
  std::vector<Photo> photos;
  std::vector<std::vector<float>> scenes;
  std::vector<float> scene(kDims);
  int left = 0;
  while (static_cast<int>(photos.size()) < count) {
    if (left == 0) {
      if (scenes.size() > 2 && d.unit(d.rng) < 0.3) {
        const std::size_t back = std::min<std::size_t>(scenes.size() - 1, 20);
        const std::size_t pick = scenes.size() - 2 - static_cast<std::size_t>(d.unit(d.rng) * static_cast<double>(back - 1));
        scene = scenes[pick];
        for (float& x : scene) x += 0.15F * d.gauss(d.rng);
      } else {
        for (float& x : scene) x = d.gauss(d.rng);
      }
      scenes.push_back(scene);
      left = d.burst(d.rng);
    }
    --left;
    photos.push_back(bench::frame_of(scene, d));
  }
  return photos;
}

std::string photo_name(int i) { return "DCIM/100EOS/IMG_" + std::to_string(i) + ".CR3"; }

// One culled job of `count` photos, every photo copied to the working drive and measured, none
// judged yet.
struct Wedding {
  fs::path dir;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<cull::CullState> cull;

  explicit Wedding(int count) {
    const char* base = std::getenv("JUDGE_BENCH_DIR");
    const fs::path folder = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    std::string pattern = (folder / "tarnwick-judge-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = db::open_store(dir / "data");
    if (!opened) std::abort();
    store = *opened;
    // The judge model ready, as the judge loop sees it before it starts a pass: the hand-off
    // then waits for the judge as it does in the application.
    auto models = models::new_models_state(dir / "models");
    models::set_model_state(*models, models::kJudgeModelId, models::Ready{});
    cull = cull::new_cull_state({}, models);

    const fs::path drive = dir / "SSD";
    db::NewJob nj;
    nj.id = kJob;
    nj.source = "/media/card";
    nj.source_label = "EOS_DIGITAL";
    nj.folder_name = "Smith Wedding";
    nj.cull = true;
    nj.destinations = {drive.string()};
    std::vector<db::NewJobFile> files;
    for (int i = 0; i < count; ++i) files.push_back({photo_name(i), std::nullopt, 3, FileKind::Raw});
    if (!db::insert_job(*store, nj, files)) std::abort();
    const db::JobRecord record = *db::load_job(*store, kJob);

    const std::vector<Photo> photos = shoot(count);
    for (int i = 0; i < count; ++i) {
      db::CullSignals s;
      s.captured_at = 1750000000 + i * 2;
      s.peak = photos[static_cast<std::size_t>(i)].peak;
      s.embedding = photos[static_cast<std::size_t>(i)].embedding;
      s.faces = photos[static_cast<std::size_t>(i)].faces;
      s.camera = "Canon EOS R5";
      s.width = 6000;
      s.height = 4000;
      if (!db::save_cull_signals(*store, kJob, i, s)) std::abort();
      auto path = destination_file_path(drive, record, photo_name(i), FileKind::Raw, std::nullopt);
      if (!path) std::abort();
      if (i == 0) fs::create_directories(path->parent_path());
      std::ofstream(*path) << "raw";
    }
    auto finished = store->with_conn([](db::Connection& c) {
      return c.exec("UPDATE jobs SET status = 'complete'; UPDATE copies SET status = 'verified';"
                    "UPDATE files SET cull_status = 'done';");
    });
    if (!finished) std::abort();
  }
  ~Wedding() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A keep score from the photo's number, 1 to 10 (four in ten weak, below 5); one photo in seven
// is a detail shot, which repeats another more easily.
Reply answer_for(const fs::path& photo) {
  const std::string stem = photo.stem().string();  // IMG_<n>
  const auto n = static_cast<std::uint64_t>(std::stoll(stem.substr(stem.find('_') + 1)));
  const std::uint64_t mixed = (n * 0x9E3779B97F4A7C15ULL) >> 59;  // 0 to 31
  Reply r;
  r.moment = n % 7 == 0 ? "details" : "ceremony";
  r.people = 2;
  r.keep = static_cast<std::uint8_t>(1 + mixed % 10);
  r.why = "A clean frame.";
  return r;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_JudgePass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::size_t verdicts = 0;
  std::atomic<std::size_t> asked{0};
  std::size_t cycles = 0;
  std::size_t sorts = 0;
  Clock::duration in_status{};
  Clock::duration in_sort{};
  double pass_seconds = 0;
  std::string final_state;
  std::uint64_t selects = 0;

  for (auto _ : state) {
    Wedding wedding(count);
    const handoff::Handoff real = handoff::this_version_handoff();
    handoff::Handoff timed = real;
    timed.status = [&](const handoff::HandoffJob& job) {
      const auto t0 = Clock::now();
      auto status = real.status(job);
      in_status += Clock::now() - t0;
      ++cycles;
      return status;
    };
    timed.sort = [&](const handoff::HandoffJob& job) {
      const auto t0 = Clock::now();
      auto sorted = real.sort(job);
      in_sort += Clock::now() - t0;
      ++sorts;
      if (sorted) {
        final_state = sorted->state;
        selects = sorted->selects ? sorted->selects->photos : 0;
      }
      return sorted;
    };
    timed.start_mirror = {};  // no selects drive
    const judge::JudgePassInput input{
        wedding.store,
        wedding.cull,
        timed,
        wedding.dir / "previews",
        [&](const fs::path& photo, std::optional<FileKind>) -> JudgeResult {
          asked.fetch_add(1);
          return answer_for(photo);
        },
        &system_clock(),
        {}};

    const auto t0 = Clock::now();
    const judge::JudgePassResult result = judge::judge_pass(input, /*job_active=*/false);
    const auto elapsed = Clock::now() - t0;
    state.SetIterationTime(seconds(elapsed));
    pass_seconds += seconds(elapsed);
    verdicts += result.verdicts;
  }
  if (final_state != "sorted") {
    state.SkipWithError(("the pass did not end sorted: " + final_state).c_str());
    return;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["photos"] = count;
  state.counters["verdicts"] = static_cast<double>(verdicts) / runs;
  state.counters["cycles"] = static_cast<double>(cycles) / runs;
  state.counters["sorts"] = static_cast<double>(sorts) / runs;
  state.counters["selects"] = static_cast<double>(selects);
  const double per_verdict = verdicts > 0 ? 1e6 / static_cast<double>(verdicts) : 0;
  state.counters["us_per_verdict"] = pass_seconds * per_verdict;
  state.counters["us_per_verdict_unsorted"] = (pass_seconds - seconds(in_sort)) * per_verdict;
  state.counters["status_s"] = seconds(in_status) / runs;
  state.counters["sort_s"] = seconds(in_sort) / runs;
}
BENCHMARK(BM_JudgePass)->Arg(600)->Arg(5000)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
