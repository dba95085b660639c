// Running the application in its window.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// Opens the window when a display exists, runs until it closes, then runs the exit hook.
// Without a display it says so and points to --serve. Gives the process exit status.
// `self_test` and `self_test_reveal` are the window's test switches (WindowOptions).
int run_window(int argc, char** argv, bool self_test, std::optional<std::string> self_test_reveal = std::nullopt);

}  // namespace tarnwick
