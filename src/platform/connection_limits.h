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
  std::size_t body_bytes = 64 * 1024 * 1024;
  // The longest wait for the next byte of a body, and for the page to take what is written.
  std::chrono::milliseconds read_time{5'000};
  std::chrono::milliseconds write_time{5'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_time{5'000};
};

}  // namespace tarnwick::platform
