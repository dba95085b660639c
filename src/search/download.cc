#include "search/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "models/registry.h"
#include "search/model_check.h"
#include "util/atomic_file.h"
#include "util/http.h"
#include "util/owned_fd.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

// One call of the download: its client, totals and the time of the last report that went out.
struct Run {
  SearchState& search;
  const SearchModelDownload& with;
  std::shared_ptr<http::Client> client;
  std::uint64_t total = 0;
  std::uint64_t done = 0;  // bytes of the files that are complete
  Clock::SteadyTime last_report;
  // The fingerprints of the files this call downloaded and checked, by name.
  std::map<std::string, models::FileFingerprint> checked = {};
};

// How one attempt or one file failed: most failures leave the next source to try, a few end
// the whole download at once.
struct Failure {
  AppError error;
  bool whole_download = false;
};

void report(Run& run, std::uint64_t done) {
  const auto now = run.with.clock->steady_now();
  if (now - run.last_report <= kDownloadProgressInterval && done != run.total) return;
  run.last_report = now;
  set_search_model_state(*run.with.events, run.search, SearchModelDownloading{done, run.total});
}

bool present_with_size(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec && fs::file_size(path, ec) == size && !ec;
}

std::string system_error_text(int err) { return std::strerror(err); }

// One GET of one source into the partial file, then its check and its final name.
std::optional<Failure> attempt(Run& run, const models::ModelFile& file, const std::string& source,
                               const fs::path& final_path, const fs::path& part, std::uint64_t& resume) {
  if (resume != file.size) {
    http::Request request;
    request.url = source;
    const std::uint64_t asked_from = resume;
    if (asked_from > 0) request.headers.emplace_back("range", fmt::format("bytes={}-", asked_from));
    // The body goes to the partial file, and on_body stops reading once it passes the size the
    // catalogue gives.
    request.answer_limit = std::nullopt;

    OwnedFd out;
    bool opened = false;
    std::optional<std::string> file_error;
    // The partial file takes a 206 after its bytes; any other answer is the whole file.
    auto open_part = [&](long status) {
      if (asked_from > 0 && status != 206) resume = 0;
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume > 0 ? O_APPEND : O_TRUNC);
      out.reset(::open(part.c_str(), flags, 0600));
      if (out.get() < 0) {
        file_error = system_error_text(errno);
        return false;
      }
      opened = true;
      return true;
    };
    request.on_head = [&](long status, const http::Headers&) {
      if (status < 200 || status > 299) return false;  // an error's body is not the file
      return open_part(status);
    };
    request.on_body = [&](std::string_view piece) {
      while (!piece.empty()) {
        const ssize_t n = ::write(out.get(), piece.data(), piece.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          file_error = system_error_text(errno);
          return false;
        }
        piece.remove_prefix(static_cast<std::size_t>(n));
        resume += static_cast<std::uint64_t>(n);
      }
      if (resume > file.size) return false;  // past the catalogue size: stop reading
      report(run, run.done + resume);
      return true;
    };

    auto answer = wait_or_cancel(
        [&](std::stop_token stop) {
          request.stop = stop;
          return run.client->send(request);
        },
        run.search.cancel, *run.with.clock);
    if (!answer) return Failure{answer.error()};
    if (!*answer) {
      return Failure{AppError::msg(fmt::format("Couldn't reach the model source: {}", answer->error().description))};
    }
    const http::Response& response = **answer;
    // An answer whose body was taken has already decided the offset in on_head.
    if (!opened && asked_from > 0 && response.status != 206) resume = 0;
    if (!response.success()) {
      return Failure{AppError::msg(fmt::format("The model download failed (HTTP {})", response.status))};
    }
    if (file_error) return Failure{AppError::io(*file_error)};
    // An answer without a body never reached on_head; it still decides the partial file.
    if (!opened && !open_part(response.status)) return Failure{AppError::io(*file_error)};
    if (response.body_error) {
      return Failure{AppError::msg(fmt::format("The model download was interrupted: {}", *response.body_error))};
    }
    if (::fsync(out.get()) != 0) return Failure{AppError::io(system_error_text(errno))};
    out.reset(-1);
    if (resume < file.size) return Failure{AppError::msg(fmt::format("{} was shorter than expected", file.name))};
    // The partial file is now longer than the file: it is deleted when the next download
    // reaches this file.
    if (resume > file.size) return Failure{AppError::msg(fmt::format("{} was longer than expected", file.name))};
  }

  models::FileFingerprint hashed;
  if (!present_with_size(part, file.size) ||
      !verify_search_download(part, file.sha256, run.with.hashing, &hashed) || hashed.size != file.size) {
    std::error_code ignored;
    fs::remove(part, ignored);
    resume = 0;
    return Failure{AppError::msg(fmt::format("{} didn't match its published checksum", file.name))};
  }
  std::error_code ec;
  fs::rename(part, final_path, ec);
  if (ec) return Failure{AppError::io(ec.message()), true};
  // The rename moves the change time on; everything else must still be the file just hashed.
  // A file that changed meanwhile is left for the loader to check.
  auto now = models::file_fingerprint(final_path);
  if (now && now->device == hashed.device && now->inode == hashed.inode && now->size == hashed.size &&
      now->modified_ns == hashed.modified_ns) {
    run.checked.insert_or_assign(file.name, *now);
  }
  return std::nullopt;
}

std::optional<AppError> download_model_file(Run& run, const models::ModelFile& file) {
  const fs::path final_path = run.search.model_dir / fs::path(file.name);
  const fs::path part = final_path.string() + ".part";
  std::error_code ec;
  fs::create_directories(final_path.parent_path(), ec);
  if (ec) return AppError::io(ec.message());

  std::uint64_t resume = 0;
  if (fs::exists(part, ec)) {
    const auto length = fs::file_size(part, ec);
    if (!ec && length <= file.size) {
      resume = length;
    } else {
      fs::remove(part, ec);
      if (ec) return AppError::io(ec.message());
    }
  }

  if (file.sources.empty()) return AppError::msg(fmt::format("Couldn't download {}", file.name));
  std::optional<AppError> last;
  for (const auto& source : file.sources) {
    auto failure = attempt(run, file, source, final_path, part, resume);
    if (!failure) return std::nullopt;
    if (failure->whole_download) return failure->error;
    last = std::move(failure->error);
  }
  return last;
}

// Lowers the download flag when the call ends, however it ends.
struct FlagDown {
  std::atomic<bool>& flag;
  ~FlagDown() { flag.store(false); }
};

// The body once the flag is ours; the failure's sentence, or nothing on success.
std::optional<AppError> run_download(SearchState& search, const SearchModelDownload& with) {
  const models::ModelSpec& spec = search.spec;
  Run run{search, with, nullptr, search_model_total(spec), 0,
          with.clock->steady_now() - std::chrono::seconds(1)};

  auto client = models::build_download_client(with.settings.connect_limit, with.settings.read_limit, true,
                                              with.settings.ca_file);
  if (!client) return client.error();
  run.client = std::move(*client);

  std::vector<bool> complete;
  for (const auto& file : spec.files) {
    complete.push_back(present_with_size(search.model_dir / fs::path(file.name), file.size));
    if (complete.back()) run.done += file.size;
  }
  report(run, run.done);

  // Files found complete are known by their size alone; they count as checked only when the
  // marker of an earlier check still covers them.
  models::ModelSpec unchecked{spec.id, {}, spec.notice};
  for (std::size_t i = 0; i < spec.files.size(); ++i) {
    const auto& file = spec.files[i];
    if (present_with_size(search.model_dir / fs::path(file.name), file.size)) {
      if (complete[i]) unchecked.files.push_back(file);
      continue;
    }
    if (auto failure = download_model_file(run, file)) return failure;
    run.done += file.size;
    report(run, run.done);
  }

  // Every file now matched its digest in this call or under an earlier marker: the loader may
  // trust them without hashing 316 MB again. Without a marker it hashes them itself.
  using Prints = std::vector<models::FileFingerprint>;
  const std::optional<Prints> earlier =
      unchecked.files.empty() ? std::optional<Prints>(Prints{}) : verified_marker_prints(search.model_dir, unchecked);
  if (earlier) {
    Prints prints;
    std::size_t next_earlier = 0;
    for (const auto& file : spec.files) {
      auto it = run.checked.find(file.name);
      if (it != run.checked.end()) {
        prints.push_back(it->second);
      } else if (next_earlier < earlier->size() && unchecked.files[next_earlier].name == file.name) {
        prints.push_back((*earlier)[next_earlier++]);
      } else {
        break;
      }
    }
    if (prints.size() == spec.files.size()) (void)write_verified_marker(search.model_dir, spec, prints);
  }

  if (auto written = write_file_atomically(search.model_dir / "NOTICE.txt", spec.notice, FileReaders::owner_only); !written) {
    return written.error();
  }
  return std::nullopt;
}

}  // namespace

CancelWatch::CancelWatch(const std::atomic<bool>& cancel, const Clock& clock)
    : watcher_([this, &cancel, &clock](std::stop_token stop) {
        while (clock.sleep_for(kDownloadCancelLook, stop)) {
          if (cancel.load()) {
            raised_.request_stop();
            return;
          }
        }
      }) {}

CancelWatch::~CancelWatch() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

void set_search_model_state(platform::AppHandle& events, SearchState& search, SearchModelState state) {
  {
    std::lock_guard lock(search.model_mutex);
    search.model = std::move(state);
  }
  auto status = search_status_snapshot(search);
  if (!status) return;
  try {
    events.emit("search-status", search_status_json(*status));
  } catch (const std::exception&) {
    // An event that cannot be built or sent is dropped; the next one carries the state.
  }
}

bool verify_search_download(const fs::path& part, std::string_view expected, ThreadPool* pool,
                            models::FileFingerprint* hashed) {
  if (expected.empty()) return false;  // no published digest: nothing can match it
  // A file that does not match is deleted here, as its caller would.
  auto hash = [folder = part.parent_path(), file = models::ModelFile{part.filename().string(), std::string(expected), {}, 0}] {
    models::FileFingerprint print;
    const bool matched = models::check_model_file(folder, file, &print) == models::FileCheck::Matched;
    return std::optional<models::FileFingerprint>(matched ? std::optional(print) : std::nullopt);
  };
  try {
    auto print = pool != nullptr ? pool->submit(hash).get() : hash();
    if (print && hashed != nullptr) *hashed = *print;
    return print.has_value();
  } catch (const std::exception&) {
    return false;  // the task failed or never ran
  }
}

Result<void> download_search_model(const SearchSetup& setup, const SearchModelDownload& with) {
  if (const auto* reason = std::get_if<std::string>(&setup)) {
    return fail(AppError::msg(fmt::format("Photo search is unavailable: {}", *reason)));
  }
  SearchState& search = *std::get<std::shared_ptr<SearchState>>(setup);
  if (search.downloading.exchange(true)) return fail(AppError::msg("The search model is already downloading"));
  FlagDown flag_down{search.downloading};
  search.cancel.store(false);

  auto failure = run_download(search, with);
  if (!failure) {
    set_search_model_state(*with.events, search, SearchModelReady{});
    return {};
  }
  if (models::model_files_present(search.model_dir, search.spec.files)) {
    set_search_model_state(*with.events, search, SearchModelReady{});
  } else {
    set_search_model_state(*with.events, search, SearchModelFailed{failure->text()});
  }
  return fail(std::move(*failure));
}

}  // namespace tarnwick
