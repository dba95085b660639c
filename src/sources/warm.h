// The warm-up: reading a chosen source's capture facts ahead of any scan or job, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sources/stages.h"
#include "util/error.h"

namespace tarnwick {

// Which source a warm-up reads now, which one last finished its dates, and the generation that
// every warm_source call and every job start advances (an older warm-up then stops).
struct WarmState {
  std::mutex current_mutex;  // "warming"
  std::optional<std::pair<std::filesystem::path, std::uint64_t>> current;
  std::mutex dates_ready_mutex;  // "warming"
  std::optional<std::pair<std::filesystem::path, std::uint64_t>> dates_ready;
  std::atomic<std::uint64_t> generation{0};
};

// Advances the warm generation, which makes every earlier warm-up stale (it stops at the next
// file it would claim), and gives the new value. Safe from several threads.
std::uint64_t supersede_warm_ups(WarmState& warm);

// The body of the warm-up numbered `generation`: marks the source as being warmed, reads the
// capture dates of every file, marks its dates ready, then, with `people`, counts the faces of
// every photo group. Progress goes to `emit` only while this warm-up is current. A warm-up
// that has been superseded ends with success whatever happened to it; a current one fails with
// the walk's or a stage's error.
Result<void> warm_source_blocking(const std::string& path, std::uint64_t generation, bool people, WarmState& warm,
                                  SourceFacts& facts, const FaceCounter& counter, const ProgressFn& emit);

}  // namespace tarnwick
