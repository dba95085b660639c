// Waiting in tests for work on other threads, without letting a lost wake-up hang the run.
#pragma once

#include <chrono>
#include <future>
#include <stop_token>

namespace tarnwick::testing {

// Far beyond any honest wait in these tests; reaching it means a wake-up was lost.
inline constexpr auto kHang = std::chrono::seconds(10);

// True once `f` is ready. If it is not within kHang, stops `rescue` so the stuck thread
// returns and the test fails instead of hanging.
template <class R>
bool settles(std::future<R>& f, std::stop_source& rescue) {
  if (f.wait_for(kHang) == std::future_status::ready) return true;
  rescue.request_stop();
  return false;
}

}  // namespace tarnwick::testing
