#include "sources/stages.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "media/photo_decode.h"
#include "sources/facts.h"
#include "util/cpu.h"
#include "util/task_set.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kFacePhotoEdge = 640;
constexpr std::uint32_t kMostFaces = 100;
constexpr std::size_t kMostDateWorkers = 4;
constexpr std::size_t kMostPeopleWorkers = 4;

std::atomic<std::size_t> face_threads{0};

// Takes one of the kFaceThreadLimit detection slots; false when all are taken.
bool take_face_slot() {
  std::size_t now = face_threads.load(std::memory_order_relaxed);
  do {
    if (now >= kFaceThreadLimit) return false;
  } while (!face_threads.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
  return true;
}

void give_face_slot() { face_threads.fetch_sub(1, std::memory_order_acq_rel); }

AppError cancelled_error() { return AppError::msg("cancelled"); }

// Runs `workers` copies of `loop` over `work` on scoped threads and joins them all before
// returning. A worker that throws, or a thread that cannot be started, halts the others (they
// stop claiming items) and becomes the stage's failure.
Result<void> run_workers(FactsWork& work, std::atomic<bool>& halt, std::size_t workers, void (*loop)(FactsWork&),
                         std::string_view stage) {
  std::mutex failure_mutex;
  std::optional<AppError> failure;
  auto record = [&](std::string text) {
    halt.store(true, std::memory_order_relaxed);
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = AppError::msg(std::move(text));
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([&, i] {
          set_current_thread_name(fmt::format("{}-{}", stage, i));
          try {
            loop(work);
          } catch (const std::exception& e) {
            record(fmt::format("The {} stage failed: {}", stage, e.what()));
          } catch (...) {
            record(fmt::format("The {} stage failed.", stage));
          }
        });
      } catch (const std::system_error& e) {
        record(fmt::format("Couldn't start a worker of the {} stage: {}", stage, e.what()));
        break;
      }
    }
  }
  if (failure) return fail(*failure);
  return {};
}

// The stage's own cancel check: the caller's, or a failed worker's halt.
CancelFn halting(const CancelFn& cancelled, std::atomic<bool>& halt) {
  return [&cancelled, &halt] { return halt.load(std::memory_order_relaxed) || (cancelled && cancelled()); };
}

void report(const ProgressFn& progress, std::string_view stage, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(ScanProgress{std::string(stage), done, total});
}

std::size_t people_workers(std::size_t items) {
  unsigned processors = usable_processors();
  if (processors == 0) processors = 2;
  if (processors == 1) return 1;
  return std::max<std::size_t>(1, std::min({static_cast<std::size_t>(processors - 1), kMostPeopleWorkers, items}));
}

}  // namespace

void to_json(Json& j, const ScanProgress& progress) {
  j = Json::object();
  j["stage"] = progress.stage;
  j["done"] = progress.done;
  j["total"] = progress.total;
}

Result<CaptureMap> read_capture_dates(const fs::path& root, const std::vector<SourceFile>& files, SourceFacts& facts,
                                      const ProgressFn& progress, const CancelFn& cancelled) {
  load_source_facts(facts, root);
  const std::size_t n = files.size();
  std::atomic<bool> halt{false};
  FactsWork work(root, facts, files, n, progress, halting(cancelled, halt));
  work.dates.resize(n);
  report(progress, "dates", 0, n);

  auto ran = run_workers(work, halt, std::min(std::max<std::size_t>(n, 1), kMostDateWorkers), read_dates_worker, "dates");
  // What was learned is kept even when the stage fails or is superseded.
  if (facts.has_database()) save_source_facts(facts);
  if (!ran) return fail(ran.error());
  if (cancelled && cancelled()) return fail(cancelled_error());

  CaptureMap captures;
  captures.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Workers leave a slot empty only when halted, which ended the stage above.
    if (!work.dates[i]) return fail(cancelled_error());
    captures.insert_or_assign(files[i].rel, std::move(*work.dates[i]));
  }
  return captures;
}

Result<FilterFacts> count_source_faces(const fs::path& root, const std::vector<SourceFile>& files,
                                       const Filters& filters, SourceFacts& facts, const FaceCounter& counter,
                                       const ProgressFn& progress, const CancelFn& cancelled) {
  FilterFacts out;
  if (filters.range || filters.events || filters.cameras) {
    Result<CaptureMap> captures = read_capture_dates(root, files, facts, progress, cancelled);
    if (!captures) return fail(std::move(captures).error());
    out.captures.swap(*captures);
  }
  if (filters.people == PeopleFilter::All) return out;

  std::vector<std::optional<FileKind>> kinds;
  kinds.reserve(files.size());
  for (const SourceFile& file : files) kinds.push_back(file_kind_for_path(file.rel));

  // One photo per group whose faces can matter: its first JPEG, else its first RAW. Groups
  // the time and camera filters drop are never counted, nor groups without a photo.
  std::vector<PeopleItem> items;
  for (const CaptureGroup& group : capture_groups(files)) {
    if (!filters_match(filters, group_capture(group, files, out.captures))) continue;
    auto first_of = [&](FileKind kind) -> std::optional<std::size_t> {
      for (std::size_t member : group.members) {
        if (kinds[member] == kind) return member;
      }
      return std::nullopt;
    };
    auto photo = first_of(FileKind::Jpeg);
    if (!photo) photo = first_of(FileKind::Raw);
    if (photo) items.push_back(PeopleItem{group.key, *photo});
  }

  load_source_facts(facts, root);
  const std::size_t n = items.size();
  std::atomic<bool> halt{false};
  FactsWork work(root, facts, files, n, progress, halting(cancelled, halt));
  work.people = std::move(items);
  work.kinds = std::move(kinds);
  work.counter = counter;
  work.faces.resize(n);
  report(progress, "people", 0, n);

  auto ran = run_workers(work, halt, people_workers(n), count_faces_worker, "people");
  if (facts.has_database()) save_source_facts(facts);
  if (!ran) return fail(ran.error());
  if (cancelled && cancelled()) return fail(cancelled_error());

  out.faces.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!work.faces[i]) return fail(cancelled_error());
    out.faces.insert_or_assign(work.people[i].key, *work.faces[i]);
  }
  return out;
}

FaceCounter count_photo_faces(FaceDetector detector, std::chrono::milliseconds limit) {
  auto shared = std::make_shared<const FaceDetector>(std::move(detector));
  return [shared, limit](const fs::path& photo, FileKind kind) -> std::optional<std::uint32_t> {
    // The slot is taken before decoding, so a full house answers at once without the work.
    if (!take_face_slot()) return std::nullopt;
    auto image = load_photo_image(photo, kind, kFacePhotoEdge);
    if (!image) {
      give_face_slot();
      return std::nullopt;
    }
    std::promise<std::optional<std::uint32_t>> answer;
    std::future<std::optional<std::uint32_t>> answered = answer.get_future();
    try {
      // Detached: a detection that runs late cannot be stopped, and the caller must not wait
      // for it. It owns everything it touches and gives its slot back as its last act.
      std::thread([shared, image = std::move(*image), answer = std::move(answer)]() mutable {
        set_current_thread_name("face-count");
        std::optional<std::uint32_t> faces;
        try {
          faces = (*shared)(image);
        } catch (...) {
          faces.reset();
        }
        if (faces) faces = std::min(*faces, kMostFaces);
        answer.set_value(faces);
        give_face_slot();
      }).detach();
    } catch (const std::system_error&) {
      give_face_slot();
      return std::nullopt;
    }
    if (answered.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answered.get();
  };
}

std::size_t face_threads_running() { return face_threads.load(std::memory_order_acquire); }

void emit_scan_progress(platform::AppHandle& handle, const ScanProgress& progress) {
  handle.emit("scan-progress", Json(progress));
}

}  // namespace tarnwick
