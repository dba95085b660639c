// ThreadPool: a fixed set of named worker threads taking jobs from one queue.
//
// The program has two: the command pool, which runs the bodies of asynchronous commands,
// and the blocking pool, whose fixed size bounds how much file, image and database work
// runs at once.
//
// A job must never wait on another job of the same pool (a future from submit(), a channel
// another job feeds, ...). With every worker busy in such waits, the jobs they wait for can
// never start and the pool deadlocks. Wait on the other pool, or do the work inline. This
// is not checked.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick {

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  // Starts `threads` workers (at least one) named "<name>-<index>", cut to the system's
  // 15-byte limit while keeping the index. Throws std::system_error if the system cannot
  // make a thread; the workers already made are stopped and joined first.
  ThreadPool(std::string name, std::size_t threads);

  // Calls shutdown().
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job` to run on some worker and returns true. Jobs start in the order they were
  // posted. Returns false once shutdown() has begun: the job is not run and is destroyed
  // before post returns, so whatever it captured (a promise, a sender, a reply) is settled
  // at once rather than left pending. A job must not throw: an exception that escapes it
  // ends the process; use submit() to carry exceptions back. Safe from several threads,
  // including from inside a job.
  bool post(Job job);

  // Runs `f()` on a worker and returns a future of its result; an exception thrown by `f`
  // comes out of future::get(). After shutdown() has begun, or if the job is dropped by a
  // shutdown before it starts, the future holds std::future_error with
  // std::future_errc::broken_promise. Safe from several threads.
  template <class F>
  std::future<std::invoke_result_t<std::decay_t<F>&>> submit(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::packaged_task<R()> task(std::forward<F>(f));
    std::future<R> result = task.get_future();
    post([task = std::move(task)]() mutable { task(); });
    return result;
  }

  // Stops taking jobs, destroys the queued jobs that have not started without running them,
  // and waits for the running ones to return. Later calls, and calls from several threads,
  // return once that has happened. Must not be called from one of this pool's own jobs (it
  // would wait for itself).
  void shutdown();

  const std::string& name() const { return name_; }
  // The number of workers, fixed at construction.
  std::size_t size() const { return size_; }

 private:
  void work();

  const std::string name_;
  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable has_work_;
  std::deque<Job> queue_;
  bool stopping_ = false;

  std::mutex join_mu_;  // serializes the joining in shutdown()
  std::vector<std::thread> workers_;
};

// Calls work(worker, item) once for every item in [0, items), on the calling thread (worker 0)
// and on up to `helpers` jobs posted to `pool` (workers 1 to `helpers`), each thread taking the
// next item until none is left; returns when every call has returned. It waits only for items
// that a running thread has taken, never for a job still queued, so it cannot deadlock: with
// every worker busy, the pool shut down or no pool at all, the caller does every item itself. It
// may therefore be called from any thread, a job of `pool` included. A helper that starts after
// the last item was taken returns without touching `work`. Calls with different items run at
// the same time, two calls with one worker number never do; `work` must not throw.
void share_work(ThreadPool* pool, std::size_t helpers, std::size_t items,
                const std::function<void(std::size_t worker, std::size_t item)>& work);

}  // namespace tarnwick
