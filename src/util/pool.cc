#include "util/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>

#include "util/task_set.h"

namespace tarnwick {

ThreadPool::ThreadPool(std::string name, std::size_t threads)
    : name_(std::move(name)), size_(std::max<std::size_t>(threads, 1)) {
  workers_.reserve(size_);
  try {
    for (std::size_t i = 0; i < size_; ++i) {
      // Keep the index whole: "blocking-11" tells more than a name cut mid-number.
      const std::string suffix = fmt::format("-{}", i);
      std::string thread_name =
          thread_name_within(name_, kThreadNameLimit - suffix.size()) + suffix;
      workers_.emplace_back([this, thread_name = std::move(thread_name)] {
        set_current_thread_name(thread_name);
        work();
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      has_work_.notify_one();
      return true;
    }
  }
  // Destroyed here, outside the lock: its destructor may post again (and be refused).
  job = nullptr;
  return false;
}

void ThreadPool::shutdown() {
  std::deque<Job> unstarted;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    unstarted.swap(queue_);
  }
  has_work_.notify_all();
  // Dropped before waiting on the running jobs, so anything waiting on these (a future, a
  // reply) hears at once that they will never run.
  unstarted.clear();

  std::lock_guard join_lock(join_mu_);
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void ThreadPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      has_work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // shutdown() empties the queue in the same step that sets stopping_.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job) job();
    // `job` and its captures are destroyed here, on this worker, before it takes the next.
  }
}

namespace {

// What the caller and its helpers share. A helper holds it for as long as it runs, which may be
// after share_work returned; `work` lives on the caller's side and is reached only through an
// item taken while the caller still waits for it.
struct SharedItems {
  std::size_t items = 0;
  const std::function<void(std::size_t, std::size_t)>* work = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
};

void take_items(SharedItems& shared, std::size_t worker) {
  for (;;) {
    const std::size_t item = shared.next.fetch_add(1, std::memory_order_relaxed);
    if (item >= shared.items) return;
    (*shared.work)(worker, item);
    // Release: what the call wrote is seen by the caller once it sees the count.
    if (shared.done.fetch_add(1, std::memory_order_acq_rel) + 1 == shared.items) shared.done.notify_all();
  }
}

}  // namespace

void share_work(ThreadPool* pool, std::size_t helpers, std::size_t items,
                const std::function<void(std::size_t worker, std::size_t item)>& work) {
  if (items == 0) return;
  auto shared = std::make_shared<SharedItems>();
  shared->items = items;
  shared->work = &work;
  if (pool != nullptr) {
    // More helpers than items after the caller's first would find nothing to take.
    for (std::size_t worker = 1; worker <= std::min(helpers, items - 1); ++worker) {
      pool->post([shared, worker] { take_items(*shared, worker); });
    }
  }
  take_items(*shared, 0);
  for (std::size_t done = shared->done.load(std::memory_order_acquire); done != items;
       done = shared->done.load(std::memory_order_acquire)) {
    shared->done.wait(done, std::memory_order_acquire);
  }
}

}  // namespace tarnwick
