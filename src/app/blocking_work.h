// Running a command's blocking work on the application's blocking pool.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/app_state.h"
#include "util/error.h"

namespace tarnwick {

// Runs `work` on the blocking pool and waits for it. A task that throws, or that a shutting-down
// pool drops unrun, still ends the command with one sentence.
template <class T, class F>
Result<T> on_blocking_pool(AppState& state, std::string_view what, F&& work) {
  try {
    return state.blocking->submit(std::forward<F>(work)).get();
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("{} stopped unexpectedly: {}", what, e.what())));
  }
}

// Runs `work` on the blocking pool and waits for its result. Work that throws, or that a
// shutting-down pool drops unrun, ends the command with `crashed` followed by the failure's words.
template <class F>
auto blocking_work(AppState& state, std::string_view crashed, F&& work) -> std::invoke_result_t<F&> {
  try {
    return state.blocking->submit(std::forward<F>(work)).get();
  } catch (const std::exception& e) {
    return fail(AppError::msg(fmt::format("{}{}", crashed, e.what())));
  }
}

}  // namespace tarnwick
