// Running the application in its window.
#pragma once

namespace tarnwick {

// Opens the window when a display exists, runs until it closes, then runs the exit hook.
// Without a display it says so and points to --serve. Gives the process exit status.
int run_window(int argc, char** argv, bool self_test);

}  // namespace tarnwick
