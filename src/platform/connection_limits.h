// What one connection to the loopback door may cost it, in time and in bytes.
#pragma once

#include <chrono>
#include <cstddef>

namespace tarnwick::platform {

struct ConnectionLimits {
  // From the first byte of a request to the end of its headers.
  std::chrono::milliseconds header_time{10'000};
  std::size_t header_bytes = 64 * 1024;
  // The body as sent (chunk framing included); a declared length above it is refused unread.
  // No command takes more than a few hundred kilobytes of arguments; the bound keeps what one
  // request can make the program hold (its body, then the JSON read from it) small.
  std::size_t body_bytes = 4 * 1024 * 1024;
  // The longest wait for the next byte of a body, and for the page to take what is written.
  std::chrono::milliseconds read_time{5'000};
  std::chrono::milliseconds write_time{5'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_time{5'000};
  // Connections held at once. Past it a new connection takes the place of the one that has
  // waited longest for a request, so a flood of idle or slow connections cannot lock the page
  // out; one that waits for a command's answer or holds an event stream is never dropped.
  std::size_t max_connections = 256;
};

}  // namespace tarnwick::platform
