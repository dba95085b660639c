#include "util/masked_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <string>

#include "util/secret_mask.h"

namespace tarnwick {
namespace {
// Named, so that these helpers meet no namesake of another file compiled in the same batch.
namespace masked_log {

// Longer than any line the app logs, so that a line reaches the mask in one piece.
constexpr std::size_t kLineBuffer = 64 * 1024;

ssize_t write_masked(void* cookie, const char* data, std::size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
  const std::string masked = mask_secrets(std::string_view(data, size));
  std::size_t done = 0;
  while (done < masked.size()) {
    const ssize_t n = ::write(fd, masked.data() + done, masked.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The log has nowhere to say that it failed; what is left of the line is let go, as a
    // write to a closed standard error would lose it.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The whole chunk counts as taken: the stream must not hand its masked rest over again.
  return static_cast<ssize_t>(size);
}

int keep_descriptor(void*) { return 0; }

}  // namespace masked_log
}  // namespace

std::FILE* open_masked_stream(int fd) {
  cookie_io_functions_t io{};
  io.write = masked_log::write_masked;
  io.close = masked_log::keep_descriptor;
  std::FILE* stream = ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "w", io);
  if (stream == nullptr) return nullptr;
  // The stream owns its buffer (null): it lives and goes with the stream.
  if (std::setvbuf(stream, nullptr, _IOLBF, masked_log::kLineBuffer) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

void mask_standard_error() {
  std::FILE* masked = open_masked_stream(STDERR_FILENO);
  if (masked == nullptr) return;
  std::fflush(stderr);
  // The C library lets stderr be assigned. The iostreams wrote through the old stream; they
  // write through the masked one from now on. Neither is ever closed: both serve to the end.
  stderr = masked;
  static auto* const buffer = new __gnu_cxx::stdio_sync_filebuf<char>(masked);
  std::cerr.rdbuf(buffer);
  std::clog.rdbuf(buffer);
  // Flushed after every insertion, std::cerr would hand each piece of a line to the mask on its
  // own ("sid=" in one, the value in the next). The stream below flushes at each line's end.
  std::cerr.unsetf(std::ios_base::unitbuf);
}

}  // namespace tarnwick
