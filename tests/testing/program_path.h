// Finding a program the tests run, as a shell would, and reading the line it prints once it is
// ready.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace tarnwick::testing {

// The program's path found on PATH; the name itself when it is not there.
inline std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return name;
}

// What `child` has printed once its first line is complete, waiting at most 60 s (generous for a
// loaded machine); otherwise a sentence naming `what` and what it printed so far.
inline std::expected<std::string, std::string> first_output_line(platform::ChildProcess& child,
                                                                 const std::string& what) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("the " + what + " did not start: " + seen);
    pollfd fd{child.output_fd(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const auto n = ::read(child.output_fd(), buffer, sizeof buffer);
    if (n <= 0) return std::unexpected("the " + what + " ended: " + seen);
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

}  // namespace tarnwick::testing
