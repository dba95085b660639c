// Reading a whole regular file into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace tarnwick {

// Why a file could not be read: the system's error number, or a path that is not a regular file.
struct ReadFailure {
  int err = 0;
  bool not_regular = false;
};

// The whole file in one buffer. Only regular files are read: a FIFO would block the reader and a
// device could feed it forever (the file is opened without blocking, so a FIFO is turned away
// instead of waited on). The size at opening is a first guess: a file still being written may
// have grown since. Short of memory gives ENOMEM.
std::expected<std::vector<std::uint8_t>, ReadFailure> read_regular_file(const std::filesystem::path& path);

}  // namespace tarnwick
