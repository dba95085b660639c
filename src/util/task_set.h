// TaskSet: the long-lived background threads one owner starts, stopped and joined together.
//
// Every such thread honours its stop_token, and its owner holds a TaskSet as a member, so
// tearing the owner down stops and joins its threads before the state they use goes away.
// Threads carry names so `top -H`, gdb and crash reports say which task is which.
#pragma once

#include <pthread.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick {

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t kThreadNameLimit = 15;

// `name` cut to at most `limit` bytes, never inside a UTF-8 character, so the kernel keeps
// it whole and tools show valid text.
inline std::string thread_name_within(std::string_view name,
                                      std::size_t limit = kThreadNameLimit) {
  if (name.size() <= limit) return std::string(name);
  std::size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// Names the calling thread, cut to fit. Naming is a diagnostic aid, so a refusal by the
// system is ignored.
inline void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), thread_name_within(name).c_str());
}

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Requests stop on every task and waits for all of them to return. Must not run on one of
  // this set's own threads (a thread cannot join itself).
  ~TaskSet() {
    request_stop();
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    // Joined outside the lock: a finishing task may still call spawn(), which then refuses.
    for (Task& t : tasks) t.thread.join();
  }

  // Starts `f(stop_token)` on a new thread named `name` (cut to 15 bytes) and returns true.
  // `f` must return soon after its token is stopped, and must not throw: an exception that
  // escapes a task ends the process, as from any thread.
  //
  // Returns false once request_stop() has been called: no thread starts and `f` is never
  // called. Throws std::system_error if the system cannot make a thread.
  // Safe from several threads, including from inside a task.
  template <class F>
    requires std::invocable<std::decay_t<F>&, std::stop_token>
  bool spawn(std::string name, F&& f) {
    std::vector<Task> finished;  // joined after the lock is released
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // Reap tasks that have returned, so a set that lives as long as the program does not
    // collect the stacks of every thread it ever ran.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread(
        [name = std::move(name), f = std::decay_t<F>(std::forward<F>(f)), done](
            std::stop_token stop) mutable {
          set_current_thread_name(name);
          std::invoke(f, std::move(stop));
          done->store(true, std::memory_order_release);
        });
    tasks_.push_back(Task{std::move(thread), std::move(done)});
    return true;
  }

  // Asks every task to stop, and refuses later spawns. Does not wait; the destructor does.
  // Safe from several threads and from inside a task; later calls do nothing more.
  void request_stop() {
    std::vector<std::stop_source> sources;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Task& t : tasks_) sources.push_back(t.thread.get_stop_source());
    }
    // Outside the lock: stop callbacks run right here and may call back into this set.
    for (std::stop_source& s : sources) s.request_stop();
  }

  // True once request_stop() has been called.
  bool stop_requested() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as its last act
  };

  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<Task> tasks_;
};

}  // namespace tarnwick
