// Backs one local file up to one folder of a connected provider and proves the provider holds
// exactly that file: a lookup first, then one request for a small file or a resumable session
// in chunks for a large one, both digests taken over the bytes sent, and the provider's record
// checked against the original. An upload the provider stored otherwise is refused with the
// provider's record, so that the next call can replace it. Transient failures are waited out
// without limit under the job's pause, stop and wake-up signals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/connections.h"
#include "cloud/remote_file.h"
#include "util/clock.h"
#include "util/pool.h"

namespace tarnwick {

struct Uploaded {
  std::string xxh3;  // 32 lower-case hexadecimal digits, the source_hash form
  RemoteFile file;
};
struct UploadStopped {};
struct UploadMessage {
  std::string sentence;
  // When the call refused what the provider stored from it (its record disagrees with the
  // original): that record. The refused file stays under the name; see UploadContext::refused.
  std::optional<RemoteFile> refused = std::nullopt;
};
using UploadError = std::variant<UploadStopped, UploadMessage>;

// The job's pause gate as an upload sees it.
struct UploadGate {
  // Before every try: true to go on; waits while the job is paused; false once it is stopped.
  std::function<bool()> go_on;
  // Waits the delay, or less when the job is woken or stopped.
  std::function<void(Clock::Duration)> wait_or_wake;
};

struct UploadContext {
  const CloudAuth& auth;
  UploadGate gate;
  ThreadPool& blocking;  // file reads and digest catch-ups
  std::atomic<std::uint64_t>& progress;
  Clock::Duration retry_base = std::chrono::seconds(1);
  std::stop_token stop = {};
  // The record of this file's own upload that an earlier call refused (UploadMessage::refused)
  // in the same folder under the same name. A file found there with exactly that id, size and
  // checksum is that upload and nobody else's: it is taken away (to the provider's trash) and the
  // file uploaded anew, where any other file in the way ends the call.
  std::optional<RemoteFile> refused = std::nullopt;
};

std::expected<Uploaded, UploadError> cloud_upload_file(const UploadContext& context, std::string_view folder,
                                                       std::string_view name, const std::filesystem::path& path,
                                                       std::uint64_t size);

// The back-off after `failures` consecutive failures (n >= 1): base * 2^min(n-1, 8), at most 30 s.
// A base of zero counts as 1 s, so a misconfigured job never retries in a tight loop.
Clock::Duration upload_backoff(Clock::Duration base, std::uint32_t failures);

// The wait before the next try: the provider's own delay when it named one (at least 1 s, at
// most 120 s), else the back-off.
Clock::Duration upload_retry_wait(Clock::Duration base, std::uint32_t failures,
                                  std::optional<std::uint64_t> server_seconds);

}  // namespace tarnwick
