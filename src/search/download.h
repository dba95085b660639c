// The search model download: brings the catalogue entry's files from their sources into the
// model folder when the user asks for it, resuming partial files, checking each against its
// published SHA-256 before it takes its final name, and reporting progress through the model
// state and "search-status".
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "models/manager.h"
#include "platform/app_handle.h"
#include "search/search_db.h"
#include "search/status.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/pool.h"

namespace tarnwick {

// How often a wait for the model source looks at the search cancel flag.
inline constexpr std::chrono::milliseconds kDownloadCancelLook{250};
// The least time between two progress reports while bytes flow (the last one always goes out).
inline constexpr std::chrono::milliseconds kDownloadProgressInterval{200};

// What a download needs of the application.
struct SearchModelDownload {
  platform::AppHandle* events = nullptr;  // where "search-status" goes
  models::DownloadSettings settings;      // limits and certificate authorities of the source
  const Clock* clock = nullptr;           // progress intervals and the cancel look
  ThreadPool* hashing = nullptr;          // the blocking pool for digests; null: this thread
};

// The search member of the application state: the shared state, or why search.db could not be
// opened at start-up.
using SearchSetup = std::variant<std::shared_ptr<SearchState>, std::string>;

// Downloads every catalogue file that is not present with its catalogue size, writes NOTICE.txt
// and stores ready. Fails at once, changing nothing, with "Photo search is unavailable: {}" when
// search did not start, and with "The search model is already downloading" while another call
// runs. Any other failure stores ready when every file is present with its size, else
// failed{the sentence}, and answers the sentence. Blocks until the download ends; "Download
// cancelled" within about a second of the cancel flag going up. Starts no index pass: the caller
// does that after success.
Result<void> download_search_model(const SearchSetup& setup, const SearchModelDownload& with);

// Stores the model state under the "model" lock, then emits the status of this moment as
// "search-status". When the status cannot be built nothing is sent; the stored state stays.
void set_search_model_state(platform::AppHandle& events, SearchState& search, SearchModelState state);

// True when the whole file's SHA-256 equals `expected` (64 lower-case hexadecimal digits). An
// empty `expected` never matches. Hashes on `pool` when given; a read error or a failed pool
// task is a mismatch.
// When `hashed` is given and the file matched, it receives the fingerprint of the bytes hashed.
bool verify_search_download(const std::filesystem::path& part, std::string_view expected, ThreadPool* pool,
                            models::FileFingerprint* hashed = nullptr);

// Raises its stop token, from a thread of its own, at the first look (every 250 ms on `clock`)
// that finds `cancel` set, until it is destroyed. A blocking request given the token ends soon
// after: the HTTP client sees a stop between reads.
class CancelWatch {
 public:
  CancelWatch(const std::atomic<bool>& cancel, const Clock& clock);
  ~CancelWatch();  // stops the watcher and waits for it
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  std::stop_token token() const { return raised_.get_token(); }
  // True once the watcher saw the flag.
  bool cancelled() const { return raised_.stop_requested(); }

 private:
  std::stop_source raised_;
  std::jthread watcher_;
};

// Runs `operation(stop)` on this thread while the cancel flag is watched; its own result, or
// "Download cancelled" when the flag was seen before it ended.
template <class F>
auto wait_or_cancel(F&& operation, const std::atomic<bool>& cancel, const Clock& clock)
    -> Result<std::invoke_result_t<F, std::stop_token>> {
  CancelWatch watch(cancel, clock);
  auto result = std::forward<F>(operation)(watch.token());
  if (watch.cancelled()) return fail(AppError::msg("Download cancelled"));
  return result;
}

}  // namespace tarnwick
