// What a test hands to index workers, kept until every worker of the test has ended.
//
// A worker is a detached thread that holds on to its handle, its clock and whatever its job
// probe reads. Objects of the test body are gone as soon as an assertion leaves the body early or
// a bounded wait gives up, while the worker goes on using them. Made here instead, they live in
// the fixture, and the fixture's TearDown ends the workers before the fixture lets them go.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "search/search_db.h"
#include "search/worker.h"

namespace tarnwick::testing {

class WorkerHosts {
 public:
  // A T that lives until the fixture goes. One with a release() (a gate that holds a worker
  // inside an emission) is released by end_workers.
  template <class T, class... Args>
  T& make(Args&&... args) {
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    if constexpr (requires { made->release(); }) releases_.push_back([made] { made->release(); });
    kept_.push_back(made);
    return *made;
  }

  // Lets every gate go, then ends the workers of `search` the way the application does and waits
  // for them however long they take: a worker stuck for good shows as the test program's
  // time-out, never as a thread running on in freed memory.
  void end_workers(SearchState& search) {
    for (const auto& release : releases_) release();
    stop_search_workers(search);
  }

 private:
  std::vector<std::function<void()>> releases_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace tarnwick::testing
