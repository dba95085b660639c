// The judge passes over a culled wedding, from culled to sorted, as the application runs them:
// the llama-server stand-in (tools/llama_standin, started here on loopback) answers as the judge,
// through the application's own judge client, and the hand-off's status is asked every
// JUDGE_BENCH_POLL seconds (4, the page's pace, unless told) on a thread of its own while the
// passes run, as the page's cull_handoff poll asks it. The stand-in answers at once by each
// photo's brightness (keep 9 for a bright photo, keep 2 and "underexposed" for a dark one): a
// dark keeper is demoted, and the photo its place goes to (the next of its stack, or a keeper
// elsewhere that repeated it) is asked about in the next cycle. What is left beside the stand-in's
// answers is the application's own work around each verdict: choosing what to ask, storing the
// answer, deciding the picks again, the hand-off's status and the sort once the judge is done.
// The passes follow one another as the judge loop runs them: a pass that left its job at the
// cycle limit is followed by the next at once.
//
// BM_JudgePass/N runs the passes on a fresh job of N photos shot in bursts (a 384-value embedding,
// zero to three faces, a small JPEG painted as judge_app_bench.mjs paints its card, so about half
// are bright). BM_JudgeKeptJob runs them on the job judge_app_bench.mjs kept in the folder
// JUDGE_BENCH_JOB (its JUDGE_APP_BENCH_KEEP): the app's own signals of that job and its card's
// photos, so its cycles are the ones the app made for the same job. Each reports the passes, the
// cycles, the verdicts, the time per verdict ("ms_per_verdict", which must not grow with the job;
// "ms_per_verdict_unsorted" leaves out the one sort at the end), the polls and their cost
// (median and slowest, ms), and the time the passes spent in the hand-off's status and sort. Run
// on a release build, with the job's folder on the disk to measure in JUDGE_BENCH_DIR (default:
// the temporary folder).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cull/cull_state.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "judge/judge_pass.h"
#include "judge/verdict.h"
#include "llama/llama_server.h"
#include "models/registry.h"
#include "shot_frames.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

using bench::kDims;
constexpr const char* kJob = "wedding";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bursts of 1 to 8 frames around one scene; a frame is its scene plus a little noise. Three
// bursts in ten go back to one of the last twenty scenes a little moved (the couple shot again
// at the same spot), so keepers of different stacks repeat one another.
std::vector<bench::Photo> shoot(int count) {
  bench::ShootDraws d;
  std::vector<bench::Photo> photos;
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

std::string photo_name(int i) {
  char name[48];
  std::snprintf(name, sizeof name, "DCIM/100EOS/IMG_%05d.JPG", i);
  return name;
}

// CSS's hsl(): hue in degrees, saturation and lightness as fractions.
std::array<unsigned char, 3> hsl(double h, double s, double l) {
  const double a = s * std::min(l, 1 - l);
  auto f = [&](double n) {
    const double k = std::fmod(n + h / 30, 12);
    const double v = l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
    return static_cast<unsigned char>(std::lround(v * 255));
  };
  return {f(0), f(8), f(4)};
}

// Photo i as judge_app_bench.mjs paints it on its card: 200 by 150, a hue and a lightness of its
// own, and a square placed by its number; encoded at quality 80.
std::string painted_jpeg(int i) {
  constexpr int kW = 200, kH = 150;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kW) * kH * 3);
  const auto ground = hsl((i * 37) % 360, 0.55, (30 + i % 40) / 100.0);
  const auto square = hsl((i * 91) % 360, 0.60, 0.50);
  const int sx = (i * 13) % 150, sy = (i * 7) % 100;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const bool in = x >= sx && x < sx + 50 && y >= sy && y < sy + 50;
      std::copy_n((in ? square : ground).begin(), 3, rgb.begin() + (static_cast<std::ptrdiff_t>(y) * kW + x) * 3);
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (handle == nullptr || tjCompress2(handle, rgb.data(), kW, 0, kH, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0) != 0)
    std::abort();
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// One photo of the job: its name on the card, its signals and its bytes.
struct ShotPhoto {
  std::string name;
  db::CullSignals signals;
  std::string jpeg;
};

std::vector<ShotPhoto> painted_shoot(int count) {
  const std::vector<bench::Photo> photos = shoot(count);
  std::vector<ShotPhoto> out;
  for (int i = 0; i < count; ++i) {
    ShotPhoto p;
    p.name = photo_name(i);
    p.signals.captured_at = 1750000000 + i * 2;
    p.signals.peak = photos[static_cast<std::size_t>(i)].peak;
    p.signals.embedding = photos[static_cast<std::size_t>(i)].embedding;
    p.signals.faces = photos[static_cast<std::size_t>(i)].faces;
    p.signals.camera = "Canon EOS R5";
    p.signals.width = 200;
    p.signals.height = 150;
    p.jpeg = painted_jpeg(i);
    out.push_back(std::move(p));
  }
  return out;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) std::abort();
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The culled job judge_app_bench.mjs kept: the signals its app stored, and the card's photos.
std::vector<ShotPhoto> kept_shoot(const fs::path& kept) {
  auto store = db::open_store(kept / "data");
  if (!store) {
    std::fprintf(stderr, "can't open the kept store in %s: %s\n", kept.c_str(), store.error().text().c_str());
    std::abort();
  }
  auto jobs = db::culled_job_ids(**store);
  if (!jobs || jobs->size() != 1) std::abort();
  auto rows = db::list_cull_rows(**store, jobs->front());
  if (!rows) std::abort();
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<ShotPhoto> out;
  for (const db::CullRow& row : *rows) {
    if (!row.signals) continue;
    out.push_back({row.rel_path, *row.signals, read_whole(kept / "card" / row.rel_path)});
  }
  return out;
}

// A culled job of those photos, every photo copied to the working drive and measured, none
// judged yet.
struct Wedding {
  fs::path dir;
  fs::path drive;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<cull::CullState> cull;

  explicit Wedding(const std::vector<ShotPhoto>& photos) {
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

    drive = dir / "SSD";
    db::NewJob nj;
    nj.id = kJob;
    nj.source = "/media/card";
    nj.source_label = "EOS_DIGITAL";
    nj.folder_name = "Smith Wedding";
    nj.cull = true;
    nj.destinations = {drive.string()};
    std::vector<db::NewJobFile> files;
    for (const ShotPhoto& p : photos) files.push_back({p.name, std::nullopt, p.jpeg.size(), FileKind::Jpeg});
    if (!db::insert_job(*store, nj, files)) std::abort();
    const db::JobRecord record = *db::load_job(*store, kJob);

    for (std::size_t i = 0; i < photos.size(); ++i) {
      if (!db::save_cull_signals(*store, kJob, static_cast<std::int64_t>(i), photos[i].signals)) std::abort();
      auto path = destination_file_path(drive, record, photos[i].name, FileKind::Jpeg, std::nullopt);
      if (!path) std::abort();
      fs::create_directories(path->parent_path());
      std::ofstream(*path, std::ios::binary) << photos[i].jpeg;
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

// The llama-server stand-in on a free loopback port, answering once its health check passes.
class Standin {
 public:
  explicit Standin(const fs::path& dir) {
    const fs::path model = dir / "judge.gguf";
    const fs::path projector = dir / "mmproj.gguf";
    std::ofstream(model) << "stand-in";
    std::ofstream(projector) << "stand-in";
    endpoint_.port = free_port();
    endpoint_.key = "judge-bench";
    const std::string port = std::to_string(endpoint_.port);
    std::vector<std::string> args = {TARNWICK_LLAMA_STANDIN, "-m", model.string(), "--mmproj", projector.string(),
                                     "--host", "127.0.0.1", "--port", port, "--no-webui", "-ngl", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"LLAMA_API_KEY=" + endpoint_.key};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("LLAMA_")) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) std::abort();
    for (int tries = 0;; ++tries) {
      auto health = llama_http_request(endpoint_, "GET", "/health", std::nullopt, 5);
      if (health && health->status == 200) break;
      if (tries > 500) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Standin() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // The judge as the application asks it: the photo prepared by the judge client and sent to
  // the stand-in, on a fresh connection per request.
  judge::JudgePhoto judge() const {
    return [this](const fs::path& photo, std::optional<FileKind> kind) {
      const judge::JudgeServerLink link{
          [this]() -> Result<LlamaEndpoint> { return endpoint_; },
          [](const LlamaEndpoint& endpoint, const std::string& body) {
            return llama_http_request(endpoint, "POST", "/v1/chat/completions", body, judge::kJudgeAnswerSeconds);
          },
          [] {},
      };
      return judge::judge_photo(photo, kind, link);
    };
  }

 private:
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    ::close(fd);
    return ntohs(a.sin_port);
  }

  pid_t pid_ = 0;
  LlamaEndpoint endpoint_;
};

// The page's poll of the job's hand-off status, every `period` until stopped; each call timed.
class HandoffPoll {
 public:
  HandoffPoll(const handoff::Handoff& handoff, Wedding& wedding, std::chrono::duration<double> period)
      : thread_([this, &handoff, &wedding, period](std::stop_token stop) {
          const fs::path previews = wedding.dir / "previews";
          std::unique_lock lock(mu_);
          while (!stop.stop_requested()) {
            const auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(period);
            lock.unlock();
            const auto t0 = Clock::now();
            // What the cull_handoff command asks of a job the page has open.
            auto job = db::load_job(*wedding.store, kJob);
            auto destinations = db::destination_paths(*wedding.store, kJob);
            if (!job || !destinations) std::abort();
            auto status = handoff.status(handoff::HandoffJob{*wedding.store, *destinations, *job, *wedding.cull, previews});
            const double ms = seconds(Clock::now() - t0) * 1000;
            if (!status) std::abort();
            lock.lock();
            polls_ms_.push_back(ms);
            wake_.wait_until(lock, stop, next, [] { return false; });
          }
        }) {}
  // Stops the poll and gives the time of each call, in milliseconds.
  std::vector<double> finish() {
    thread_.request_stop();
    thread_.join();
    return polls_ms_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<double> polls_ms_;
  std::jthread thread_;
};

void run_passes(benchmark::State& state, const std::vector<ShotPhoto>& photos) {
  const char* poll_text = std::getenv("JUDGE_BENCH_POLL");
  const double poll_seconds = poll_text != nullptr ? std::stod(poll_text) : 4.0;
  std::size_t verdicts = 0;
  std::size_t cycles = 0;
  std::size_t passes = 0;
  std::size_t sorts = 0;
  Clock::duration in_status{};
  Clock::duration in_sort{};
  double pass_seconds = 0;
  std::string final_state;
  std::uint64_t selects = 0;
  std::vector<double> polls;

  for (auto _ : state) {
    Wedding wedding(photos);
    const Standin standin(wedding.dir);
    const handoff::Handoff real = handoff::this_version_handoff();
    handoff::Handoff timed = real;
    timed.status = [&](const handoff::HandoffJob& job) {
      const auto t0 = Clock::now();
      auto status = real.status(job);
      in_status += Clock::now() - t0;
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
        wedding.store, wedding.cull, timed, wedding.dir / "previews", standin.judge(), &system_clock(), {}};

    const auto t0 = Clock::now();
    HandoffPoll poll(real, wedding, std::chrono::duration<double>(poll_seconds));
    for (;;) {
      const judge::JudgePassResult result = judge::judge_pass(input, /*job_active=*/false);
      ++passes;
      cycles += result.cycles;
      verdicts += result.verdicts;
      if (!result.more) break;
    }
    const auto elapsed = Clock::now() - t0;
    const std::vector<double> ran = poll.finish();
    polls.insert(polls.end(), ran.begin(), ran.end());
    state.SetIterationTime(seconds(elapsed));
    pass_seconds += seconds(elapsed);
  }
  if (final_state != "sorted") {
    state.SkipWithError(("the passes did not end sorted: " + final_state).c_str());
    return;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["photos"] = static_cast<double>(photos.size());
  state.counters["passes"] = static_cast<double>(passes) / runs;
  state.counters["cycles"] = static_cast<double>(cycles) / runs;
  state.counters["verdicts"] = static_cast<double>(verdicts) / runs;
  state.counters["sorts"] = static_cast<double>(sorts) / runs;
  state.counters["selects"] = static_cast<double>(selects);
  const double per_verdict = verdicts > 0 ? 1e3 / static_cast<double>(verdicts) : 0;
  state.counters["ms_per_verdict"] = pass_seconds * per_verdict;
  state.counters["ms_per_verdict_unsorted"] = (pass_seconds - seconds(in_sort)) * per_verdict;
  state.counters["status_s"] = seconds(in_status) / runs;
  state.counters["sort_s"] = seconds(in_sort) / runs;
  state.counters["polls"] = static_cast<double>(polls.size()) / runs;
  if (!polls.empty()) {
    std::sort(polls.begin(), polls.end());
    state.counters["poll_ms_median"] = polls[polls.size() / 2];
    state.counters["poll_ms_max"] = polls.back();
  }
}

void BM_JudgePass(benchmark::State& state) {
  const std::vector<ShotPhoto> photos = painted_shoot(static_cast<int>(state.range(0)));
  run_passes(state, photos);
}
BENCHMARK(BM_JudgePass)->Arg(600)->Arg(5000)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JudgeKeptJob(benchmark::State& state) {
  const std::vector<ShotPhoto> photos = kept_shoot(std::getenv("JUDGE_BENCH_JOB"));
  run_passes(state, photos);
}
[[maybe_unused]] const bool kept_job_registered = [] {
  if (std::getenv("JUDGE_BENCH_JOB") == nullptr) return false;
  benchmark::RegisterBenchmark("BM_JudgeKeptJob", BM_JudgeKeptJob)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
