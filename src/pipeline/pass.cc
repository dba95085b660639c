#include "pipeline/pass.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "pipeline/cull_stage.h"
#include "pipeline/preview_stage.h"
#include "pipeline/publish_stage.h"
#include "pipeline/video_stage.h"
#include "util/task_set.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

using StageBody = std::move_only_function<Result<void>(std::stop_token)>;

// One copy task of the run, counted from its spawn until its body is let go (a task that got no
// thread included), so a snapshot never sees every copy over while one is still to start or
// works; the last to end sets when the run's copies ended.
class CopyTaskMark {
 public:
  CopyTaskMark(jobs::JobControl& control, const RunContext& run) : control_(&control), run_(&run) {
    control.copy_tasks.fetch_add(1);
  }
  CopyTaskMark(CopyTaskMark&& other) noexcept
      : control_(std::exchange(other.control_, nullptr)), run_(other.run_) {}
  CopyTaskMark(const CopyTaskMark&) = delete;
  CopyTaskMark& operator=(const CopyTaskMark&) = delete;
  CopyTaskMark& operator=(CopyTaskMark&&) = delete;
  ~CopyTaskMark() {
    if (control_ == nullptr) return;
    const auto now = run_->clock->steady_now();
    const std::int64_t at =
        now > run_->started ? std::chrono::duration_cast<std::chrono::milliseconds>(now - run_->started).count() : 0;
    std::int64_t seen = control_->copy_end_ms.load();
    while (seen < at && !control_->copy_end_ms.compare_exchange_weak(seen, at)) {
    }
    control_->copy_tasks.fetch_sub(1);
  }

 private:
  jobs::JobControl* control_;
  const RunContext* run_;
};

// The stage tasks of one part of a pass, each on a thread of its own, with their results taken in
// the order the tasks end. Destroying the group asks the tasks still going to stop and waits for
// them, so nothing a task uses can go before the task.
class StageGroup {
 public:
  // `closing` is the program's stop: it stops this group's tasks too. `on_failure` runs on the
  // failing task's thread as soon as a task fails, whatever group is being waited on then.
  StageGroup(std::stop_token closing, std::function<void()> on_failure)
      : on_failure_(std::move(on_failure)), forward_(std::move(closing), [this] { stop_.request_stop(); }) {}
  StageGroup(const StageGroup&) = delete;
  StageGroup& operator=(const StageGroup&) = delete;
  ~StageGroup() {
    stop_.request_stop();
    for (std::jthread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  void spawn(std::string name, StageBody body) {
    {
      std::lock_guard lock(mutex_);
      ++going_;
    }
    try {
      threads_.emplace_back([this, name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(name);
        Result<void> result = run_guarded(body);
        // Whatever the task held (a channel's sender, above all) is released before the task
        // counts as ended: a channel it kept open would keep its readers waiting for ever.
        body = nullptr;
        finished(std::move(result));
      });
    } catch (const std::system_error& e) {
      // No thread: the body (and what it holds) is gone with the lambda, and the task counts as
      // one that crashed.
      finished(fail(AppError::msg(fmt::format("Worker crashed: {}", e.what()))));
    }
  }

  // The next result in the order the tasks ended; nothing once every task's result was taken.
  std::optional<Result<void>> next() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return !results_.empty() || going_ == 0; });
    if (results_.empty()) return std::nullopt;
    Result<void> result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

 private:
  Result<void> run_guarded(StageBody& body) {
    try {
      return body(stop_.get_token());
    } catch (const std::exception& e) {
      return fail(AppError::msg(fmt::format("Worker crashed: {}", e.what())));
    } catch (...) {
      return fail(AppError::msg("Worker crashed: unknown exception"));
    }
  }

  void finished(Result<void> result) {
    if (!result) on_failure_();
    {
      std::lock_guard lock(mutex_);
      --going_;
      results_.push_back(std::move(result));
    }
    ended_.notify_all();
  }

  std::function<void()> on_failure_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t going_ = 0;
  std::deque<Result<void>> results_;
  std::vector<std::jthread> threads_;  // last: joined (by the destructor body) before the rest goes
};

// Takes the results of a group until it is empty; only the first failure of the pass is kept.
// (The failing task has already stopped the job.)
void collect(StageGroup& group, std::optional<AppError>& first_failure) {
  while (auto result = group.next()) {
    if (!*result && !first_failure) first_failure = std::move(result->error());
  }
}

bool preview_present(const db::FileRow& row) {
  if (row.preview_status != "done" || !row.preview_path) return false;
  std::error_code ec;
  return fs::exists(fs::path(*row.preview_path), ec);
}

// The pass's hold on the job's review slot: puts the sender in (replacing, and so dropping,
// whatever an earlier pass left there) and takes it out again at the latest when the pass ends.
class ReviewSlot {
 public:
  ReviewSlot(jobs::JobControl& control, std::optional<Sender<std::int64_t>> sender) : control_(control) {
    if (!sender) return;
    filled_ = true;
    std::lock_guard lock(control_.review_mutex);
    control_.review_slot = std::move(sender);
  }
  ReviewSlot(const ReviewSlot&) = delete;
  ReviewSlot& operator=(const ReviewSlot&) = delete;
  ~ReviewSlot() { empty(); }

  // Takes the sender out and drops it (outside the lock); ids already queued are still delivered.
  void empty() {
    if (!filled_) return;
    filled_ = false;
    std::optional<Sender<std::int64_t>> taken;
    {
      std::lock_guard lock(control_.review_mutex);
      taken.swap(control_.review_slot);
    }
  }

 private:
  jobs::JobControl& control_;
  bool filled_ = false;
};

// The review gate: waits while some photo with a done preview is still in "review", and leaves
// when none is, or when the job is stopped or the program closes. Both notifications are armed
// before the flags and the counts are read, so an approval or a stop that lands between the count
// and the wait is not lost. Fails only when the counts cannot be read.
Result<void> wait_for_review(db::Store& store, jobs::JobControl& control, const std::string& job_id,
                             std::stop_token stop, const Clock& clock) {
  // A Notify waits on itself alone, so a watcher passes each ordinary wake-up (a stop, a resume, a
  // failing stage) on as a review wake-up, which is the one the gate sleeps on. Its starting
  // generation is read here, before the gate's first look.
  const std::uint64_t wake_seen = control.wake.generation();
  std::jthread watcher([&control, wake_seen, &clock](std::stop_token watching) {
    set_current_thread_name("review-watch");
    for (std::uint64_t seen = wake_seen;;) {
      seen = control.wake.wait(seen, watching, clock);
      if (watching.stop_requested()) return;
      control.review_wake.notify_all();
    }
  });
  for (;;) {
    const std::uint64_t review_seen = control.review_wake.generation();
    if (control.stopped.load() || stop.stop_requested()) return {};
    auto counts = db::job_file_counts(store, job_id);
    if (!counts) return fail(counts.error());
    if (counts->review_waiting == 0) return {};
    control.review_wake.wait(review_seen, stop, clock);
  }
}

}  // namespace

namespace {
// A photo of a culled job that still waits for its cull.
bool wants_cull(const db::JobRecord& job, const db::FileRow& row) {
  return job.cull && is_photo(row.kind) && (row.cull_status == "pending" || row.cull_status == "waiting_model");
}
}  // namespace

std::optional<std::size_t> feeding_destination(const std::vector<std::string>& destinations) {
  if (auto working = working_copy_index(destinations)) return working;
  if (!destinations.empty()) return std::size_t{0};
  return std::nullopt;
}

Result<void> hand_on_verified(const RunContext& run, const db::JobRecord& job, const db::FileRow& row,
                              std::int64_t file_id, const Sender<std::int64_t>* preview,
                              const Sender<std::int64_t>* video, const Sender<std::int64_t>* cull) {
  if (cull && wants_cull(job, row)) cull->send(file_id);
  if (preview && is_photo(row.kind) && row.preview_status == "pending") preview->send(file_id);
  if (video && row.kind == FileKind::Video) {
    // The stored status, not the snapshot's: a plan hold may have changed it since the pass began.
    auto status = db::file_video_status(*run.gallery.store, job.id, file_id);
    if (!status) return fail(status.error());
    if (*status == "pending" || *status == "uploading") video->send(file_id);
  }
  if (job.originals != db::OriginalsMode::Off && run.start_originals) run.start_originals(job);
  return {};
}

Result<PassEnd> run_pass_stages(const RunContext& run, jobs::JobControl& control, const std::string& job_id,
                                std::stop_token stop) {
  db::Store& store = *run.gallery.store;
  const Clock& clock = *run.clock;

  // The snapshot every task of the pass reads. Declared before the groups, so the groups (and the
  // threads that read it) are gone before it is.
  auto loaded_job = db::load_job(store, job_id);
  if (!loaded_job) return fail(loaded_job.error());
  const db::JobRecord job = std::move(*loaded_job);
  auto loaded_paths = db::destination_paths(store, job_id);
  if (!loaded_paths) return fail(loaded_paths.error());
  const std::vector<std::string> destinations = std::move(*loaded_paths);
  auto rows = db::list_files(store, job_id);
  if (!rows) return fail(rows.error());
  FilesById files;
  std::vector<std::int64_t> ids;
  for (db::FileRow& row : *rows) {
    ids.push_back(row.id);
    files.emplace(row.id, std::move(row));
  }
  auto roles = db::list_destinations(store, job_id);
  if (!roles) return fail(roles.error());
  // The card as this pass finds it; a problem an earlier pass noted goes once the card is back.
  auto watched = SourceWatch::look(store, job);
  if (!watched) return fail(watched.error());
  const SourceWatch& source = *watched;
  if (source.moved()) return PassEnd{.source_moved = true};
  if (auto r = source.clear_if_present(); !r) return fail(r.error());
  // Each preview holds its photo's full-size frame. The workers share one budget, so that
  // their decodes together stay within the job's memory whatever the photos' sizes; when the
  // store knows them all, no more workers start than previews of the largest fit at once.
  auto load = preview_load(store, job_id);
  if (!load) return fail(load.error());
  const std::size_t preview_workers = preview_worker_count(run.processors, *load);
  MemoryBudget preview_memory(kPreviewMemoryBudget);

  auto [preview_out, preview_in] = make_channel<std::int64_t>();
  auto [publish_out, publish_in] = make_channel<std::int64_t>();
  auto [video_out, video_in] = make_channel<std::int64_t>();
  auto [cull_out, cull_in] = make_channel<std::int64_t>();
  // Without a cull object nothing is queued for culling: the photos keep their status.
  const bool culls = run.cull != nullptr && job.cull;
  PublishingState publishing_state;
  const GalleryTask gallery_task{run.gallery, job, destinations, files, control, &preview_memory, &publishing_state};

  // The photos left over from earlier passes (and runs): those whose copy at the feeding
  // destination is verified, or all of them when nothing feeds (no destinations, or a job that
  // copies only its selects, which it picks after the cull).
  const std::optional<std::size_t> feeder = feeding_destination(destinations);
  const auto ready = [&](std::int64_t id) -> Result<bool> {
    if (!feeder || job.select_first) return true;
    auto status = db::copy_status(store, job_id, id, static_cast<std::int64_t>(*feeder));
    if (!status) return fail(status.error());
    return *status == "verified";
  };
  for (std::int64_t id : ids) {
    const db::FileRow& row = files.at(id);
    if (!is_photo(row.kind)) continue;
    auto verified = ready(id);
    if (!verified) return fail(verified.error());
    if (!*verified) continue;
    if (culls && wants_cull(job, row)) cull_out.send(id);
    const bool present = preview_present(row);
    if (row.preview_status == "pending" || (row.preview_status == "done" && !present && row.upload_status == "pending")) {
      preview_out.send(id);
    } else if (present && row.upload_status == "pending") {
      publish_out.send(id);
    }
  }

  // The videos left over: those not yet sent ("pending"), and those whose upload was cut short
  // ("uploading"), once their copy at the feeding destination is verified.
  auto waiting_videos = db::list_video_pending(store, job_id);
  if (!waiting_videos) return fail(waiting_videos.error());
  for (std::int64_t id : *waiting_videos) {
    auto verified = ready(id);
    if (!verified) return fail(verified.error());
    if (*verified) video_out.send(id);
  }

  // A failing stage stops the whole job at once, so the stages of both groups take no new item.
  const auto stop_job = [&control] {
    control.stopped.exchange(true);
    control.wake.notify_all();
  };
  std::optional<AppError> first_failure;
  StageGroup copies_and_previews(stop, stop_job);
  StageGroup publishing(stop, stop_job);

  for (const db::DestinationRow& destination : *roles) {
    if (destination.role == db::DestinationRole::Selects) continue;
    const auto idx = static_cast<std::size_t>(destination.idx);
    std::optional<Sender<std::int64_t>> feeds, feeds_video, feeds_cull;
    if (feeder && idx == *feeder) {
      feeds = preview_out;
      feeds_video = video_out;
      if (culls) feeds_cull = cull_out;
    }
    copies_and_previews.spawn(
        fmt::format("copy-{}", idx),
        [&, idx, mark = CopyTaskMark(control, run), feeds = std::move(feeds), feeds_video = std::move(feeds_video),
         feeds_cull = std::move(feeds_cull)](std::stop_token task_stop) mutable {
          DestinationHooks hooks;
          hooks.copy = run.copy;
          hooks.hand_on_verified = [&, feeds = std::move(feeds), feeds_video = std::move(feeds_video),
                                    feeds_cull = std::move(feeds_cull)](std::int64_t file_id, const db::FileRow& row) {
            return hand_on_verified(run, job, row, file_id, feeds ? &*feeds : nullptr,
                                    feeds_video ? &*feeds_video : nullptr, feeds_cull ? &*feeds_cull : nullptr);
          };
          const DestinationTask task{store, job, destinations, files, control, idx, &source};
          if (run.cloud) {
            hooks.cloud_backup = [&, task_stop](const CloudDestination& cloud) {
              return cloud_backup_stage(task, hooks, *run.cloud, cloud, task_stop, clock);
            };
          }
          return copy_destination_stage(task, hooks, std::move(task_stop), clock);
        });
  }
  // From here the feeding task holds the only senders of the preview and video channels: they end
  // with it, or at once (after their backlog) when no task feeds.
  preview_out = Sender<std::int64_t>();
  video_out = Sender<std::int64_t>();
  cull_out = Sender<std::int64_t>();

  if (culls) {
    // A JPEG taking over for its failed RAW is culled from the same verified copy as every photo.
    const CullTask cull_task{store, *run.cull, run.gallery.previews_dir, job, destinations, files, control, ready};
    for (std::size_t i = 0; i < cull_worker_count(run.processors); ++i) {
      copies_and_previews.spawn("cull", [&, cull_task, in = cull_in](std::stop_token task_stop) mutable {
        return cull_stage(cull_task, std::move(in), std::move(task_stop), clock);
      });
    }
  }
  cull_in = Receiver<std::int64_t>();

  for (std::size_t i = 0; i < preview_workers; ++i) {
    copies_and_previews.spawn("preview", [&, in = preview_in, out = publish_out](std::stop_token task_stop) mutable {
      return preview_stage(gallery_task, std::move(in), std::move(out), std::move(task_stop), clock);
    });
  }
  preview_in = Receiver<std::int64_t>();
  // With review on, approvals send their photos through the review slot; the slot's sender keeps
  // the publish channel open until the review gate below empties it. Whatever ends the pass
  // empties the slot, so a later approval never reaches the workers of a pass that is over.
  ReviewSlot review_slot(control, job.review ? std::optional<Sender<std::int64_t>>(publish_out) : std::nullopt);
  // The publish channel now ends when the last preview worker does (and, with review on, once the
  // slot is emptied).
  publish_out = Sender<std::int64_t>();

  for (std::size_t i = 0; i < kPhotoPublishWorkers; ++i) {
    publishing.spawn("publish", [&, in = publish_in](std::stop_token task_stop) mutable {
      return photo_publish_stage(gallery_task, std::move(in), std::move(task_stop), clock);
    });
  }
  publish_in = Receiver<std::int64_t>();
  if (run.uploader) {
    const VideoTask video_task{run.gallery.gallery, *run.uploader, job, destinations, control, run.still_signed_in};
    publishing.spawn("video", [&, video_task, in = video_in](std::stop_token task_stop) mutable {
      return video_publish_stage(video_task, std::move(in), std::move(task_stop), clock);
    });
  }
  video_in = Receiver<std::int64_t>();

  collect(copies_and_previews, first_failure);
  if (job.review) {
    // The photos previewed and waiting for the user hold the pass open, publishing what is
    // approved meanwhile, until none is left or the job stops.
    auto gate = wait_for_review(store, control, job_id, stop, clock);
    // The count failed: the pass ends with the store's error; destroying the publishing group
    // stops its workers.
    if (!gate) return fail(gate.error());
  }
  review_slot.empty();
  collect(publishing, first_failure);
  if (first_failure) return fail(std::move(*first_failure));
  return PassEnd{.source_moved = source.moved()};
}

}  // namespace tarnwick::pipeline
