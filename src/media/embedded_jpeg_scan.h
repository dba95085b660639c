// The embedded-preview scan with its work made visible, for tests and the fuzzer. Everything
// else calls find_embedded_jpeg.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "media/embedded_jpeg.h"

namespace tarnwick::embedded_jpeg_scan {

struct Options {
  // Steps walked before the scan starts remembering what every abandoned walk learnt. Real files
  // never get there; a crafted file of nested candidates does, and from then on the work stays
  // linear. The answer is the same whenever the memory starts, or if it never does.
  std::uint64_t remember_after_steps = std::numeric_limits<std::uint64_t>::max();
};

struct Stats {
  std::uint64_t steps = 0;  // marker and entropy positions looked at, bytes skipped included
  bool remembered = false;  // whether the memory of abandoned walks was in use
};

// The step budget find_embedded_jpeg allows before remembering: a few passes over the bytes.
std::uint64_t default_remember_after(std::size_t size);

std::optional<ByteRange> scan(std::span<const std::uint8_t> bytes, const Options& options, Stats* stats = nullptr);

}  // namespace tarnwick::embedded_jpeg_scan
