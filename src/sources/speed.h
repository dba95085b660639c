// Two short measurements that tell the user how long an offload will take: how fast a source
// reads and how fast a destination drive writes, in megabytes (10^6 bytes) per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "util/clock.h"
#include "util/error.h"

namespace tarnwick {

// Reads and writes go in blocks of this size, through the normal file cache.
inline constexpr std::size_t kSpeedBlock = 8 * 1024 * 1024;
// A test stops once more than this has been moved (32 full blocks)...
inline constexpr std::uint64_t kSpeedByteLimit = 256 * 1024 * 1024;
// ...or once this much time has passed.
inline constexpr Clock::Duration kSpeedTimeLimit = std::chrono::seconds(4);
// Room the write test always leaves free on the drive, so that it never takes the space a
// running copy, or the system, still needs.
inline constexpr std::uint64_t kSpeedFreeMargin = 64 * 1024 * 1024;

// Reads the largest regular files under `root` (folders taken depth first; links, devices
// and pipes skipped; unreadable folders and files that cannot be measured passed over) until
// the byte or time limit, and gives the rate. Fails with "Nothing to read on this source"
// when nothing was read, and with the file error when a file cannot be opened or read.
// Blocking; safe from several threads.
Result<double> measure_read_speed(const std::filesystem::path& root, const Clock& clock);

// Writes a temporary file ".tarnwick-speedtest-<32 hex digits>.tmp" in `folder` block by
// block, each flushed to the device before the next, until the byte or time limit, and gives
// the rate with the flushes included: a slow drive ends about one block after the time limit.
// It never writes more than the drive's free space less kSpeedFreeMargin, and refuses when that
// leaves less than one block. The file is removed on every path once made. Fails with the file
// error when the file cannot be made, written or flushed. Blocking; safe from several threads
// (each call has its own file).
Result<double> measure_write_speed(const std::filesystem::path& folder, const Clock& clock);

}  // namespace tarnwick
