#include "face/face_pool.h"

#include <algorithm>

#include "util/task_set.h"

namespace tarnwick::face {

std::size_t face_thread_count(unsigned processors) {
  if (processors == 0) return 2;
  return std::clamp<std::size_t>(processors / 2, 1, 4);
}

FacePool::FacePool(std::size_t threads, const Clock& clock) : clock_(clock) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { work(std::move(stop)); });
  }
}

FacePool::~FacePool() {
  for (auto& thread : threads_) thread.request_stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
}

void FacePool::submit(Clock::SteadyTime deadline, Job job) {
  std::vector<Entry> expired;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.steady_now();
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (now >= it->deadline) {
        expired.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    queue_.push_back(Entry{deadline, std::move(job)});
  }
  wake_.notify_one();
  // `expired` is destroyed here, outside the lock: what the jobs own may take a while to free.
}

void FacePool::work(std::stop_token stop) {
  set_current_thread_name("face");
  while (true) {
    Entry entry;
    {
      std::unique_lock lock(mu_);
      // A pool going away runs nothing more, even with jobs still queued.
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); }) || stop.stop_requested()) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    if (clock_.steady_now() >= entry.deadline) continue;  // its caller has stopped waiting
    try {
      entry.job();
    } catch (...) {
      // A failed measurement is a missing answer: the job's senders are released with it.
    }
  }
}

}  // namespace tarnwick::face
