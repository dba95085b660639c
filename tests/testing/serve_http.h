// Running an httplib server on a thread of its own in tests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tarnwick::testing {

// Serves `server`, already bound, on a new thread and returns once its loop runs. httplib drops a
// stop() that comes before the loop has started, and the join after it would then wait forever;
// a server stopped right after it was made (one that no request reached) met exactly that.
inline std::thread serve_in_background(httplib::Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace tarnwick::testing
