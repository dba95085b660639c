// The face threads: a fixed number of threads that run face requests from one queue. Each
// request carries the moment its caller stops waiting; a request still queued at that moment is
// dropped unrun, which releases what it owns (its photo, its reply senders), so the caller's
// channel closes. However many callers ask, at most the pool's threads run face work at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace tarnwick::face {

// How many face threads a machine with `processors` processors gets: half of them, from 1 to 4
// (2 when the count is unknown).
std::size_t face_thread_count(unsigned processors);

class FacePool {
 public:
  using Job = std::move_only_function<void()>;

  // Starts `threads` threads (at least 1) that read the time from `clock`, which must outlive
  // the pool.
  FacePool(std::size_t threads, const Clock& clock);
  FacePool(const FacePool&) = delete;
  FacePool& operator=(const FacePool&) = delete;
  // Drops the queued jobs unrun and waits for the running ones to end.
  ~FacePool();

  // Queues `job` to run on a face thread, unless `deadline` (on the pool's clock) has come when
  // a thread takes it: then it is destroyed unrun. Jobs whose deadline has come are also cleared
  // out of the queue here, so a queue nobody is waiting on never grows. An exception thrown by a
  // job ends that job only. Never blocks beyond the queue's lock. Safe from several threads.
  void submit(Clock::SteadyTime deadline, Job job);

  std::size_t threads() const { return threads_.size(); }

 private:
  struct Entry {
    Clock::SteadyTime deadline;
    Job job;
  };

  void work(std::stop_token stop);

  const Clock& clock_;
  std::mutex mu_;  // guards queue_
  std::condition_variable_any wake_;
  std::deque<Entry> queue_;
  std::vector<std::jthread> threads_;
};

}  // namespace tarnwick::face
