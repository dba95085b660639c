// Running the application behind the loopback door (`tarnwick --serve`).
#pragma once

#include <optional>

namespace tarnwick {

struct ServeOptions {
  int port = 0;
  bool test_hooks = false;
};

// Starts the application, prints "Tarnwick is serving http://127.0.0.1:PORT/#token=TOKEN" and
// serves until SIGINT or SIGTERM; then runs the exit hook. Gives the process exit status.
int run_serve(const ServeOptions& options);

}  // namespace tarnwick
