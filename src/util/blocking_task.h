// Running one piece of blocking work as a task of a pool and waiting for it, for code that runs
// on a thread of its own (a stage, an uploader) but leaves long disk work to the blocking pool.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/error.h"
#include "util/pool.h"

namespace tarnwick {

// Runs `work` as a task of `pool` and waits for its result; without a pool, on the calling thread.
// Work that throws, or that a pool shutting down drops unrun, gives `crashed` followed by the
// failure's own words, so the caller ends with one sentence instead of an exception.
template <class F>
auto run_blocking_task(ThreadPool* pool, std::string_view crashed, F&& work) -> std::invoke_result_t<F&> {
  try {
    if (pool == nullptr) return work();
    return pool->submit(std::forward<F>(work)).get();
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("{}{}", crashed, e.what())));
  } catch (...) {
    return fail(AppError::msg(fmt::format("{}unknown exception", crashed)));
  }
}

}  // namespace tarnwick
