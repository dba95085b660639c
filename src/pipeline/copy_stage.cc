#include "pipeline/copy_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "db/destination_paths.h"
#include "db/files.h"
#include "pipeline/job_folder.h"
#include "pipeline/pause_gate.h"
#include "platform/filesystem_identity.h"
#include "platform/held_folder.h"
#include "sources/source_open.h"
#include "util/task_set.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

Result<void> crashed(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fail(AppError::msg(fmt::format("Copy task crashed: {}", ex.what())));
  } catch (...) {
  }
  return fail(AppError::msg("Copy task crashed: unknown exception"));
}

// A thread of the stage that runs one job at a time: the writer writes the file in hand while
// the verifier reads the one before back from the medium and gives it its final name, so the
// disk reads and writes at once instead of taking turns. Each job holds what it uses itself (the
// run's control and store shared, its paths by value), and the thread holds its own inbox: a
// stage that gives up on a read or write hanging in the kernel leaves the thread to finish on its
// own, and nothing it reaches has gone when it does.
class Worker {
 public:
  using Job = std::move_only_function<void()>;

  explicit Worker(std::string name) : inbox_(std::make_shared<Inbox>()) {
    thread_ = std::thread([inbox = inbox_, name = std::move(name)] { work(*inbox, name); });
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Finishes the job in hand and ends the thread, or, once abandoned, leaves it to finish.
  ~Worker() {
    {
      std::lock_guard lock(inbox_->mu);
      inbox_->closed = true;
    }
    inbox_->cv.notify_all();
    if (abandoned_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void submit(Job job) {
    {
      std::lock_guard lock(inbox_->mu);
      inbox_->job = std::move(job);
    }
    inbox_->cv.notify_all();
  }
  // The job in hand will not be waited for.
  void abandon() { abandoned_ = true; }

 private:
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    Job job;
    bool closed = false;
  };

  static void work(Inbox& inbox, const std::string& name) {
    set_current_thread_name(name);
    const KeepReadBuffer keep;  // copies, file after file, for the stage's length
    for (;;) {
      Job job;
      {
        std::unique_lock lock(inbox.mu);
        inbox.cv.wait(lock, [&] { return static_cast<bool>(inbox.job) || inbox.closed; });
        if (!inbox.job) return;
        job = std::move(inbox.job);
        inbox.job = nullptr;
      }
      job();
    }
  }

  std::shared_ptr<Inbox> inbox_;
  bool abandoned_ = false;
  std::thread thread_;
};

// What a job of a worker gives: its value, or the exception it ended with.
template <class T>
std::future<T> run_on(Worker& worker, std::move_only_function<T()> body) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> done = promise->get_future();
  worker.submit([promise, body = std::move(body)]() mutable {
    try {
      promise->set_value(body());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return done;
}

// The run's control or store shared with a worker's job. One a test made on its stack is
// reached without being owned: such a test waits for its stage to end.
template <class T>
std::shared_ptr<T> shared_or_borrowed(T& object) {
  if (auto owned = object.weak_from_this().lock()) return owned;
  return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

// How long a stopped stage waits for a copy to reach the end of its chunk before it leaves the
// copy to end on its own: a chunk takes a few seconds on the slowest drive, and for ever on a
// drive or card that stopped answering.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
constexpr auto kPoll = std::chrono::milliseconds(25);

// Counts the copy this thread works on as moving for as long as it lives (see jobs::copy_moves),
// but for the time the pause holds it between two chunks and what follows a hold that ran out:
// a copy given up then only lets go of its files, writes nothing more, and the job has said
// "paused" already. The gate the copy asks between its chunks reaches it through the thread, as
// the writer's and then the verifier's thread each ask the same gate for the copy they work on.
class Moving {
 public:
  explicit Moving(std::shared_ptr<jobs::JobControl> control) : control_(std::move(control)), outer_(on_this_thread_) {
    jobs::copy_moves(*control_);
    on_this_thread_ = this;
  }
  Moving(const Moving&) = delete;
  Moving& operator=(const Moving&) = delete;
  ~Moving() {
    on_this_thread_ = outer_;
    if (moving_) jobs::copy_stops(*control_);
  }

  // The copy of `control` this thread works on, or null.
  static Moving* on_this_thread(const jobs::JobControl& control) {
    return on_this_thread_ != nullptr && on_this_thread_->control_.get() == &control ? on_this_thread_ : nullptr;
  }
  void rests() {
    if (!moving_) return;
    moving_ = false;
    jobs::copy_stops(*control_);
  }
  void goes_on() {
    if (moving_) return;
    moving_ = true;
    jobs::copy_moves(*control_);
  }

 private:
  static thread_local Moving* on_this_thread_;
  std::shared_ptr<jobs::JobControl> control_;
  Moving* outer_;
  bool moving_ = true;
};

thread_local Moving* Moving::on_this_thread_ = nullptr;

// How long a pause holds a copy between two of its chunks. A short pause goes on where it
// stopped, which matters in the middle of a large video; a longer one gives the copy up (it is
// made again after the resume), so that a paused job holds nothing of the drive or the card open
// and either may be ejected, swapped or plugged back meanwhile.
constexpr auto kPauseHold = std::chrono::seconds(5);

// The gate a copy asks between its chunks: stopped (or the program closing) abandons it; paused
// holds it there, as a copy that does not move, until the resume or for kPauseHold at most.
// A copy given up at the end of the hold stays counted as not moving while it lets go: counted
// again, the job would say "Pausing…" for that moment after it had said "Paused". One given up
// by a stop counts as moving until it has let go of the drive: "Stopping…" lasts till then.
// The clock is the program's, or a test's that outlives its copies.
ChunkGate chunk_gate(std::shared_ptr<jobs::JobControl> control, std::stop_token stop, const Clock& clock,
                     Clock::Duration hold) {
  return [control = std::move(control), stop = std::move(stop), &clock, hold] {
    if (control->stopped.load() || stop.stop_requested()) return false;
    if (!control->paused.load()) return true;
    Moving* moving = Moving::on_this_thread(*control);
    if (moving != nullptr) {
      moving->rests();
    } else {
      jobs::copy_stops(*control);
    }
    const Clock::SteadyTime until = clock.deadline_after(hold);
    bool go_on = false;
    bool halted = false;
    for (;;) {
      const auto seen = control->wake.generation();
      if (control->stopped.load() || stop.stop_requested()) {
        halted = true;
        break;
      }
      if (!control->paused.load()) {
        go_on = true;
        break;
      }
      const Clock::SteadyTime now = clock.steady_now();
      if (now >= until) break;
      control->wake.wait(seen, stop, clock, until - now);
    }
    if (moving == nullptr) {
      jobs::copy_moves(*control);
    } else if (go_on || halted) {
      moving->goes_on();
    }
    return go_on;
  };
}

Result<void> fail_every_pending(const DestinationTask& task, std::string_view sentence) {
  const auto idx = static_cast<std::int64_t>(task.dest_idx);
  auto pending = db::list_pending_copies(task.store, task.job.id, idx);
  if (!pending) return fail(pending.error());
  for (std::int64_t file_id : *pending) {
    if (auto r = db::set_copy_status(task.store, task.job.id, file_id, idx, "failed", std::string(sentence)); !r) {
      return r;
    }
  }
  return {};
}

class LocalFolderStage {
 public:
  LocalFolderStage(const DestinationTask& task, const DestinationHooks& hooks)
      : task_(task),
        hooks_(hooks),
        idx_(static_cast<std::int64_t>(task.dest_idx)),
        root_(task.destinations[task.dest_idx]),
        placed_(!task.job.select_first && working_copy_index(task.destinations) == task.dest_idx) {}

  LocalFolderStage(const LocalFolderStage&) = delete;
  LocalFolderStage& operator=(const LocalFolderStage&) = delete;
  // A stage that ends on an error with a copy still being read back does not wait for ever for a
  // read that hangs: the copy gets the same moment as at a stop.
  ~LocalFolderStage() {
    if (in_hand_ && !gave_up_ && in_hand_->done.wait_for(kStopGrace) != std::future_status::ready) give_up();
  }

  Result<void> run(std::stop_token stop, const Clock& clock) {
    stop_ = stop;
    clock_ = &clock;
    auto pending = db::list_pending_copies(task_.store, task_.job.id, idx_);
    if (!pending) return fail(pending.error());
    auto same = root_is_the_jobs();
    if (!same) return fail(same.error());
    if (!*same) {
      // A drive that owes nothing may be elsewhere meanwhile; the job's end looks at its copies.
      if (pending->empty()) return {};
      return note_drive_problem(problem_);
    }
    // Before the pass counts on them: the copies verified earlier must still be there, else they
    // are owed again and made in this pass.
    auto owed = owe_copies_not_there(task_.store, task_.job, idx_, held_root());
    if (!owed) {
      if (owed.error().kind() == ErrorKind::Db) return fail(owed.error());
      return note_drive_problem(not_here_sentence());
    }
    if (*owed > 0) {
      pending = db::list_pending_copies(task_.store, task_.job.id, idx_);
      if (!pending) return fail(pending.error());
    }
    // The destination is well again: a problem an earlier pass noted goes.
    if (auto r = db::set_destination_problem(task_.store, task_.job.id, idx_, std::nullopt); !r) return r;
    if (pending->empty()) return {};
    if (source_gone()) return task_.source->note_gone();
    todo_.assign(pending->begin(), pending->end());
    pauses_seen_ = task_.control.pauses.load();
    while (!todo_.empty()) {
      const std::int64_t file_id = todo_.front();
      todo_.pop_front();
      // A pause should not keep the file in hand unrecorded until the resume. One that began and
      // ended while a copy was held counts too.
      const bool paused = task_.control.paused.load() || paused_since_look();
      if (paused) {
        if (auto r = settle(); !r) return r;
      }
      if (gave_up_) return {};
      if (!wait_while_paused(task_.control, stop, clock)) return settle();
      // While the job waited the drive and the card may have been pulled and put back, or other
      // ones may have taken their places, device nodes and even mount ids. Both are looked at
      // again as at the pass's start.
      if (paused) {
        pauses_seen_ = task_.control.pauses.load();
        auto back = root_is_the_jobs();
        if (!back) return fail(back.error());
        if (!*back) return note_drive_problem(problem_);
        if (task_.source != nullptr) {
          if (auto r = task_.source->look_again(); !r) return r;
        }
      }
      // A drive pulled mid-pass: the rest of its files fail here instead of landing on whatever
      // is found at its path now. One plugged back in (or mounted again) meanwhile is the job's
      // drive still, and the pass goes on there.
      if (!still_on_root()) {
        if (auto r = settle(); !r) return r;
        if (drive_problem_) break;
        auto back = root_is_the_jobs();
        if (!back) return fail(back.error());
        if (!*back) return note_drive_problem(problem_);
      }
      if (source_gone()) {
        if (auto r = settle(); !r) return r;
        return task_.source->note_gone();
      }
      if (auto r = start(file_id); !r) {
        (void)settle();
        return r;
      }
      if (gave_up_) return {};
      if (left_with_source_ || drive_problem_) break;
    }
    if (auto r = settle(); !r) return r;
    if (gave_up_) return {};
    if (drive_problem_) return note_drive_problem(*drive_problem_);
    if (left_with_source_) return task_.source->note_gone();
    return {};
  }

 private:
  // Whether the root is the job's folder on the drive the job was created on (look_at_destination;
  // and so the mark of this pass is taken), else why not in problem_.
  Result<bool> root_is_the_jobs() {
    auto look = look_at_destination(task_.store, task_.job.id, idx_, root_);
    if (!look) return fail(look.error());
    if (!look->root) {
      problem_ = look->problem;
      return false;
    }
    mark_ = look->mark;
    root_held_ = *look->root;
    return true;
  }

  bool source_gone() const { return task_.source != nullptr && task_.source->gone(); }

  // Whether the job was paused since the stage last looked at the drive and the card.
  bool paused_since_look() const { return task_.control.pauses.load() != pauses_seen_; }

  // A problem of the whole destination (its drive gone, full or read-only, its folder gone) is
  // one item for the destination, and the copies it stopped wait for it to be mended: a file
  // failed on its own is the user's to look at, a drive's problem is not thousands of them.
  Result<void> note_drive_problem(const std::string& sentence) {
    return db::set_destination_problem(task_.store, task_.job.id, idx_, sentence);
  }

  // The sentence for a root that is not the job's folder now, as a look finds it: the folder gone
  // from a drive that is still here, another folder in its place or mounted over it, a link, the
  // drive gone (or another one in its place).
  std::string not_here_sentence() const {
    auto look = look_at_destination(task_.store, task_.job.id, idx_, root_);
    if (look && !look->root) return look->problem;
    return destination_gone_message(root_);
  }

  // The problem of the whole drive that a failed copy met, when it was one: the drive gone, or
  // any trouble drive_trouble_sentence tells. Such a cause stops every copy to the drive alike;
  // failing them one by one would bury the one step that mends them.
  std::optional<std::string> drive_problem_of(const AppError& error, const db::FileRow& row) const {
    if (error.text() == destination_gone_message(root_) || error.text() == not_the_jobs_folder_message(root_)) {
      return not_here_sentence();
    }
    auto target = target_of(row);
    const platform::DriveFormat format = root_held_ ? root_held_->format : platform::DriveFormat::Other;
    return drive_trouble_sentence(
        error, root_, format, row.size,
        [&] {
          auto owed = db::pending_copy_bytes(task_.store, task_.job.id, idx_);
          return owed ? *owed : 0;
        },
        target ? *target : fs::path());
  }

  // Whether the root still is what it was when the pass checked it: one statx and one statfs, by
  // the path the copies reach it through. Between two files of a running copy the mount id tells
  // another drive at the same device node from this one (the copy held a file of this mount open
  // until a moment ago), and another folder mounted over the root from the root itself; the
  // folder's inode tells another folder put at its path.
  bool still_on_root() const {
    if (!mark_ || !root_held_) return false;
    auto now = platform::filesystem_mark(root_held_->resolved.empty() ? root_ : root_held_->resolved);
    return now && *now == *mark_;
  }

  struct InHand {
    std::int64_t file_id = 0;
    const db::FileRow* row = nullptr;
    SourceStamp read_as;  // the card's file as the copy read it
    std::future<Result<std::string>> done;  // the digest the verified copy holds
  };

  // A copy written under its temporary name, and the card's file it was read from: held until
  // the copy is settled, so that a read that disagrees with an earlier one is settled by reading
  // this very file again.
  struct Written {
    PendingCopy copy;
    HeldSourceFile source;
  };

  bool stopping() const { return task_.control.stopped.load() || stop_.stop_requested(); }

  // The root as this pass found it, for the copies and the sweeps.
  DestinationRoot held_root() const { return *root_held_; }
  // This run's copies of the job: the run's control lives as long as any of them.
  CopyOwner owner() const { return CopyOwner{task_.job.id, &task_.control}; }

  // Waits for `done`. Meanwhile the copy in hand, when `beside` and its read-back ends, is
  // recorded at once, not after the write under way: the count of verified files follows the
  // disk. Once the job stops, the copies get a moment to reach the end of their chunk, where
  // they give up; one that does not (a read or write hanging in the kernel) is left to end on its
  // own, the stage gives up on it (false) and records nothing more.
  template <class T>
  Result<bool> await(std::future<T>& done, bool beside) {
    for (;;) {
      if (done.wait_for(kPoll) == std::future_status::ready) return true;
      if (beside && in_hand_ && in_hand_->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        if (auto r = settle(); !r) return fail(r.error());
        if (gave_up_) return false;
      }
      if (stopping()) {
        if (done.wait_for(kStopGrace) == std::future_status::ready) return true;
        give_up();
        return false;
      }
    }
  }

  void give_up() {
    gave_up_ = true;
    writer_.abandon();
    verifier_.abandon();
  }

  // Writes the file under a temporary name on the writer, records the file in hand once its
  // read-back ended, and hands this one to the verifier.
  Result<void> start(std::int64_t file_id) {
    auto found = task_.files.find(file_id);
    if (found == task_.files.end()) {
      return fail(AppError::msg(fmt::format("File {} of this job is missing from the pass's file list", file_id)));
    }
    const db::FileRow& row = found->second;
    auto target = target_of(row);
    if (!target) {
      if (auto r = settle(); !r) return r;
      return record(file_id, row, fail(target.error()));
    }
    sweep_once(target->parent_path());
    auto written = write(row, *target);
    if (!written) return fail(written.error());
    if (!*written) return {};
    if (auto r = settle(); !r) return r;
    if (gave_up_) return {};
    if (!**written) return record(file_id, row, fail((**written).error()));
    verify(file_id, row, std::move(***written));
    return {};
  }

  // Where the file's copy goes on this destination: in its place folder on the working copy of
  // a job the cull sorted first.
  Result<fs::path> target_of(const db::FileRow& row) const {
    std::optional<std::string_view> place;
    if (placed_ && row.cull_place) place = *row.cull_place;
    const std::string& name = row.dest_rel ? *row.dest_rel : row.rel_path;
    return destination_file_path(root_, task_.job, name, row.kind, place);
  }

  // Once per folder and pass, the temporary files that a killed or crashed copy left behind,
  // reached as the copies reach the folder and never a live copy's file: one of an earlier run
  // given up on while it hung goes too.
  void sweep_once(const fs::path& folder) {
    if (swept_.insert(folder).second) remove_stale_temporaries(held_root(), folder, owner());
  }

  // The file written under a temporary name on the writer, waited for while the copy in hand is
  // read back: the copy, or why it could not be made; nothing when the stage gave up on it.
  Result<std::optional<Result<Written>>> write(const db::FileRow& row, const fs::path& target) {
    auto control = shared_or_borrowed(task_.control);
    auto written = run_on<Result<Written>>(
        writer_, [control, gate = chunk_gate(control, stop_, *clock_, hooks_.copy.pause_hold.value_or(kPauseHold)),
                  idx = task_.dest_idx, card = task_.job.source, rel = row.rel_path,
                  listed = ListedFile{row.size, row.modified_ns}, target, root = held_root(), owner = owner(),
                  hooks = hooks_.copy, clock = clock_]() mutable -> Result<Written> {
          const Moving moving(control);
          const Clock::SteadyTime began = clock->steady_now();
          jobs::flow_write_begins(*control, idx);
          auto copy = [&]() -> Result<Written> {
            // Opened beneath the source, so that a link put on the card after the walk cannot
            // make the copy read a file of the computer; the copy then reads the very file held
            // open, and only when it is the one the job listed (another card's under the same
            // name is not).
            auto source = open_listed_file(card, rel, listed);
            if (!source) return fail(source.error());
            // Looked at by its name on the card too once read: a file renamed over it meanwhile
            // leaves the held one as it was, and on some card drivers (exfat-fuse) even its
            // change time tells nothing.
            auto made = copy_to_temp(source->path(), target, root, control->dest_bytes[idx], hooks, std::move(gate),
                                     fs::path(card) / rel, owner);
            if (!made) return fail(made.error());
            made->count_read_back_in(control->read_back_bytes[idx]);
            return Written{std::move(*made), std::move(*source)};
          }();
          jobs::flow_write_ends(*control, idx, copy.has_value(), clock->steady_now() - began);
          if (copy && hooks.after_write) hooks.after_write(copy->copy.temp_path(), copy->copy.target());
          return copy;
        });
    auto waited = await(written, true);
    if (!waited) return fail(waited.error());
    if (!*waited) return std::optional<Result<Written>>();
    try {
      return std::optional<Result<Written>>(written.get());
    } catch (...) {
      return fail(crashed(std::current_exception()).error());
    }
  }

  // Hands the written copy to the verifier, which reads it back and names it: the file in hand.
  void verify(std::int64_t file_id, const db::FileRow& row, Written copy) {
    const SourceStamp read_as = copy.copy.source_stamp();
    in_hand_ = InHand{file_id, &row, read_as,
                      run_on<Result<std::string>>(
                          verifier_, [control = shared_or_borrowed(task_.control),
                                      store = shared_or_borrowed(task_.store), job_id = task_.job.id, file_id,
                                      written = std::make_shared<Written>(std::move(copy)), idx = task_.dest_idx,
                                      clock = clock_]() mutable {
                            const Moving moving(control);
                            const Clock::SteadyTime began = clock->steady_now();
                            jobs::flow_read_begins(*control, idx, began);
                            // Let go of before the copy counts as stopped: the card's file and the
                            // temporary one are closed once a paused job says "paused".
                            const auto held = std::move(written);
                            auto verified = finish_verified_copy(std::move(held->copy), job_id, *store, file_id,
                                                                 held->source.path());
                            jobs::flow_read_ends(*control, idx, clock->steady_now() - began);
                            return verified;
                          })};
  }

  // Waits for the file in hand and records how it ended.
  Result<void> settle() {
    if (!in_hand_ || gave_up_) return {};
    auto waited = await(in_hand_->done, false);
    if (!waited) return fail(waited.error());
    if (!*waited) return {};
    InHand f = std::move(*in_hand_);
    in_hand_.reset();
    Result<std::string> outcome;
    try {
      outcome = f.done.get();
    } catch (...) {
      return crashed(std::current_exception());
    }
    // Let go of before its end is stored: a snapshot reads the store first and the copies in
    // flight after it, so it never takes a copy's bytes off the bytes left twice over.
    jobs::flow_recorded(task_.control, task_.dest_idx);
    if (!outcome) return record(f.file_id, *f.row, fail(outcome.error()));
    // Verified only while its digest is the file's still: a later read of another destination
    // may have shown it to be the read that was wrong.
    auto verified = db::set_copy_verified_if_digest(task_.store, task_.job.id, f.file_id, idx_, *outcome);
    if (!verified) return fail(verified.error());
    if (!*verified) {
      // The card's file was written again since this copy's read, and a read of it as it is now
      // took the digest's place; or two reads agreed on other bytes than this copy's, or none
      // agree (the digest is cleared).
      auto now = db::file_source_read(task_.store, task_.job.id, f.file_id);
      if (!now) return fail(now.error());
      const bool changed = *now && (*now)->stamp && written_again_since(*(*now)->stamp, f.read_as);
      const db::KeptUnlikeCard why = changed ? db::KeptUnlikeCard::FileChanged : db::KeptUnlikeCard::ReadWrong;
      std::optional<std::string> recorded;
      if (*now) recorded = (*now)->digest;
      // Either way the copy stays at its final name, unlike what the card is now taken to hold.
      return db::set_copy_kept_unlike_card(task_.store, task_.job.id, f.file_id, idx_,
                                           kept_sentence(*f.row, recorded, why), why);
    }
    return record(f.file_id, *f.row, {});
  }

  // What a copy kept at its final name unlike the card is told with: it holds the file as it was
  // before it was written again on the card; or other bytes than two reads agree on, or, with no
  // digest recorded now, no two reads of the card agree.
  std::string kept_sentence(const db::FileRow& row, const std::optional<std::string>& recorded,
                            db::KeptUnlikeCard why) const {
    if (why == db::KeptUnlikeCard::FileChanged) return copy_of_changed_file_message(relative_target(row), root_);
    return recorded ? copy_holds_other_bytes_message(relative_target(row), root_)
                    : card_reads_disagree_message(fs::path(row.rel_path).filename().string());
  }

  // The copy's path below the root, for sentences.
  fs::path relative_target(const db::FileRow& row) const {
    auto target = target_of(row);
    return target ? target->lexically_relative(root_) : fs::path(row.dest_rel ? *row.dest_rel : row.rel_path);
  }

  // Records how a copy ended; a success is recorded verified already.
  Result<void> record(std::int64_t file_id, const db::FileRow& row, Result<void> outcome) {
    if (outcome) {
      if (row.read_problem) {
        if (auto r = db::set_read_problem(task_.store, task_.job.id, file_id, std::nullopt); !r) return r;
      }
      if (hooks_.hand_on_verified) return hooks_.hand_on_verified(file_id, row);
      return {};
    }
    // Given up between two chunks: nothing of it is kept. Stopped, it is copied in the next run;
    // held too long by a pause, after the resume.
    if (is_copy_abandoned(outcome.error())) {
      if (!stopping()) todo_.push_front(file_id);
      return {};
    }
    // A copy held through a pause may have been cut off by the card pulled and put back (or
    // mounted at another place) meanwhile: once the card is looked at again and found, the copy
    // is made again instead of the card being called gone.
    if (task_.source != nullptr && paused_since_look()) {
      if (auto r = task_.source->look_again(); !r) return r;
      if (!source_gone()) {
        if (!stopping()) todo_.push_front(file_id);
        return {};
      }
    }
    // A copy cut off by a pulled card failed with it, not on its own: it stays pending for the
    // retry with the card back, and no further file is tried.
    if (source_gone()) {
      left_with_source_ = true;
      return {};
    }
    const AppError& error = outcome.error();
    // The card could not be read at this file: one item for it, whichever destinations met it,
    // and the copy waits for a retry; it failed no verification.
    if (is_source_read_error(error)) {
      return db::set_read_problem(task_.store, task_.job.id, file_id, card_read_message(row.rel_path, error));
    }
    // A copy cut off by a pulled drive fails with whatever the system said (a missing file, an
    // I/O error); the reason the user can act on is the drive, and no further file is tried.
    if (!still_on_root()) {
      drive_problem_ = not_here_sentence();
      return {};
    }
    if (auto problem = drive_problem_of(error, row)) {
      drive_problem_ = std::move(problem);
      return {};
    }
    if (error.text() == kChecksumMismatch) {
      return db::set_copy_failed_read_back(task_.store, task_.job.id, file_id, idx_, error.text());
    }
    // A retry that meets the copy kept unlike the card at the final name: still that file, and
    // still the user's to delete before the copy can be made.
    if (error.text() == kDifferentFileExists) {
      auto kept = db::copy_kept_unlike_card(task_.store, task_.job.id, file_id, idx_);
      if (!kept) return fail(kept.error());
      if (*kept != db::KeptUnlikeCard::No) {
        auto now = db::file_source_hash(task_.store, task_.job.id, file_id);
        if (!now) return fail(now.error());
        return db::set_copy_kept_unlike_card(task_.store, task_.job.id, file_id, idx_, kept_sentence(row, *now, *kept),
                                             *kept);
      }
    }
    return db::set_copy_status(task_.store, task_.job.id, file_id, idx_, "failed", error.text());
  }

  const DestinationTask& task_;
  const DestinationHooks& hooks_;
  const std::int64_t idx_;
  const fs::path root_;
  const bool placed_;
  std::optional<platform::FilesystemMark> mark_;
  // The root as the last look found it the job's folder: its drive's format, its resolved path,
  // the mount and folder every hold must find.
  std::optional<DestinationRoot> root_held_;
  std::string problem_;  // why the last look found the root not the job's folder
  std::set<fs::path> swept_;
  std::deque<std::int64_t> todo_;  // the files still to copy in this pass, in file order
  std::optional<InHand> in_hand_;
  bool left_with_source_ = false;  // a copy failed because the card went away
  std::uint64_t pauses_seen_ = 0;  // the job's pause count when the stage last looked
  std::optional<std::string> drive_problem_;  // the whole destination's problem a copy met
  std::stop_token stop_;
  const Clock* clock_ = nullptr;
  bool gave_up_ = false;  // a copy did not stop when the job did: the stage records nothing more
  // Last: their threads end (or are left to end on their own) before the rest goes.
  Worker writer_{"copy-write"};
  Worker verifier_{"copy-verify"};
};

}  // namespace

Result<void> copy_destination_stage(const DestinationTask& task, const DestinationHooks& hooks, std::stop_token stop,
                                    const Clock& clock) {
  if (task.dest_idx >= task.destinations.size()) {
    return fail(AppError::msg(fmt::format("This job has no destination {}", task.dest_idx)));
  }
  // The stage tells the flow when it begins and when it is over, so the destination's seconds
  // after it (done, or waiting for Retry) count in no rate.
  if (auto cloud = parse_cloud_destination(task.destinations[task.dest_idx])) {
    jobs::flow_stage_begins(task.control, task.dest_idx);
    Result<void> ended = hooks.cloud_backup ? hooks.cloud_backup(*cloud) : fail_every_pending(task, kCloudBackupUnavailable);
    jobs::flow_ends(task.control, task.dest_idx);
    return ended;
  }
  if (task.dest_idx >= task.control.dest_bytes.size() || task.dest_idx >= task.control.read_back_bytes.size()) {
    return fail(AppError::msg(fmt::format("This run has no destination {}", task.dest_idx)));
  }
  jobs::flow_stage_begins(task.control, task.dest_idx);
  Result<void> ended;
  {
    LocalFolderStage stage(task, hooks);
    ended = stage.run(std::move(stop), clock);
  }
  // Once its threads are done (or left to end on their own): nothing of it is in flight any more.
  jobs::flow_ends(task.control, task.dest_idx);
  return ended;
}

}  // namespace tarnwick::pipeline
