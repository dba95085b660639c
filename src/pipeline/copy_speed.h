// How fast verified copies land on a destination drive, as the copy stage makes them: the pace
// the new-job screen shows for the drive and bases its estimate on.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::pipeline {

// Copies a few test files of kCopySpeedFile bytes onto `folder` through the verified copy, as the
// copy stage does: each written under a temporary name and flushed, read back from the drive and
// named ".tarnwick-speedtest-<32 hex digits>-<n>.tmp", the next one written while the one before
// is read back. Gives the bytes of the copies made over the time from the first write to the last
// naming, in megabytes (10^6 bytes) a second: a drive that reads back slower than it writes, or
// takes turns at the two, or whose filesystem has a copy read back twice to be named, shows the
// pace its copies will keep, not the pace of its writes. Starts no copy after kSpeedTimeLimit
// (but the second); makes at most kSpeedByteLimit of them, never more than the drive's free space
// less kSpeedFreeMargin, and refuses when that leaves room for less than one. The source is a
// file of random bytes in the system's temporary folder. Every file it made is removed on every
// path. Fails with the copy's error when a copy cannot be made. Blocking; safe from several
// threads (each call has its own files).
inline constexpr std::uintmax_t kCopySpeedFile = 16 * 1024 * 1024;
Result<double> measure_copy_speed(const std::filesystem::path& folder, const Clock& clock);

}  // namespace tarnwick::pipeline
