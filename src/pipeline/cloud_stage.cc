#include "pipeline/cloud_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <variant>

#include "cloud/provider_files.h"
#include "cloud/upload.h"
#include "cloud/upload_checksums.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/refused_upload.h"
#include "gallery/account.h"
#include "pipeline/pause_gate.h"
#include "pipeline/verified_copy.h"
#include "sources/source_open.h"
#include "util/secret_mask.h"
#include "util/task_set.h"
#include "util/text.h"

namespace tarnwick::pipeline {
namespace fs = std::filesystem;

namespace {

// At most this many files of one destination are uploaded at once.
constexpr std::size_t kUploadsAtOnce = 4;
// Threads reading originals for a run that was handed no blocking pool.
constexpr std::size_t kOwnReaders = 2;

std::string not_connected(CloudProvider provider) {
  const std::string_view name = provider_display_name(provider);
  return fmt::format("{} isn't connected. Connect {} in Settings \u2192 Connections, then retry.", name, name);
}

// How one file's upload ended before anything is recorded.
struct FileStopped {};
struct FileFailed {
  std::string sentence;
  // What the provider stored from this upload and the upload refused, still under the name.
  std::optional<db::RefusedUpload> refused = std::nullopt;
};
struct FileUploaded {
  std::string xxh3;
};
using FileOutcome = std::variant<FileStopped, FileFailed, FileUploaded>;

class CloudStage {
 public:
  CloudStage(const DestinationTask& task, const DestinationHooks& hooks, CloudJobContext& cloud,
             const CloudDestination& destination, std::stop_token stop, const Clock& clock)
      : task_(task),
        hooks_(hooks),
        cloud_(cloud),
        destination_(destination),
        idx_(static_cast<std::int64_t>(task.dest_idx)),
        stop_(std::move(stop)),
        clock_(clock) {}

  Result<void> run() {
    auto pending = db::list_pending_copies(task_.store, task_.job.id, idx_);
    if (!pending) return fail(pending.error());
    if (pending->empty()) return {};
    if (task_.source != nullptr && task_.source->gone()) return task_.source->note_gone();
    pending_ = std::move(*pending);
    std::unique_ptr<ThreadPool> own_readers;
    readers_ = cloud_.blocking.get();
    if (readers_ == nullptr) {
      own_readers = std::make_unique<ThreadPool>("cloud-read", kOwnReaders);
      readers_ = own_readers.get();
    }
    {
      std::vector<std::jthread> uploaders;
      const std::size_t count = std::min(kUploadsAtOnce, pending_.size());
      for (std::size_t i = 0; i < count; ++i) {
        try {
          uploaders.emplace_back([this] {
            set_current_thread_name("cloud-upload");
            work();
          });
        } catch (const std::system_error& e) {
          if (uploaders.empty()) return fail(AppError::msg(fmt::format("Upload task crashed: {}", e.what())));
          break;  // fewer uploads at once; the ones started take every file
        }
      }
    }  // joined: every upload has ended
    if (first_failure_) return fail(std::move(*first_failure_));
    if (source_left_.load()) return task_.source->note_gone();
    return {};
  }

 private:
  // One uploader: takes the next pending file until none is left, the job stops or another
  // uploader failed hard.
  void work() {
    std::uint64_t pauses_seen = task_.control.pauses.load();
    for (;;) {
      if (stopping_.load() || task_.control.stopped.load()) return;
      // A pause that began and ended during an upload counts too.
      const bool paused = task_.control.paused.load() || task_.control.pauses.load() != pauses_seen;
      if (!wait_while_paused(task_.control, stop_, clock_)) return;
      // The card may have been pulled and put back, or another one taken its place, while the
      // job waited.
      if (paused && task_.source != nullptr) {
        pauses_seen = task_.control.pauses.load();
        if (auto r = task_.source->look_again(); !r) {
          std::lock_guard lock(mutex_);
          if (!first_failure_) first_failure_ = std::move(r.error());
          return;
        }
        if (task_.source->gone()) {
          stopping_.store(true);
          source_left_.store(true);
          return;
        }
      }
      std::int64_t file_id = 0;
      {
        std::lock_guard lock(mutex_);
        if (first_failure_ || next_ >= pending_.size()) return;
        file_id = pending_[next_++];
      }
      Result<void> result;
      try {
        result = back_up(file_id);
      } catch (const std::exception& e) {
        result = fail(AppError::msg(fmt::format("Upload task crashed: {}", e.what())));
      } catch (...) {
        result = fail(AppError::msg("Upload task crashed: unknown exception"));
      }
      if (!result) {
        std::lock_guard lock(mutex_);
        if (!first_failure_) first_failure_ = std::move(result.error());
        return;
      }
    }
  }

  Result<void> back_up(std::int64_t file_id) {
    auto found = task_.files.find(file_id);
    if (found == task_.files.end()) {
      return fail(AppError::msg(fmt::format("File {} of this job is missing from the pass's file list", file_id)));
    }
    const db::FileRow& row = found->second;
    auto kept = db::refused_upload(task_.store, task_.job.id, file_id, idx_);
    if (!kept) return fail(kept.error());
    const FileOutcome outcome = upload(row, *kept);
    // Kept before anything else is decided, whatever becomes of the copy in this pass: the refused
    // file stands at the provider, and only this record lets a later try replace it.
    if (const auto* failed = std::get_if<FileFailed>(&outcome); failed && failed->refused) {
      if (auto r = db::set_refused_upload(task_.store, task_.job.id, file_id, idx_, failed->refused); !r) return r;
    }
    if (std::holds_alternative<FileStopped>(outcome)) {
      // The file stays pending for the next run; no further file starts in this pass.
      stopping_.store(true);
      return {};
    }
    if (const auto* failed = std::get_if<FileFailed>(&outcome)) {
      // Failed with the card gone, not on its own: pending for the retry with the card back, and
      // no further upload starts in this pass.
      if (task_.source != nullptr && task_.source->gone()) {
        stopping_.store(true);
        source_left_.store(true);
        return {};
      }
      // The card could not be read at this file: the card's item, once for all destinations, and
      // the backup waits for a retry.
      if (std::string_view(failed->sentence).starts_with(kOriginalUnreadable)) {
        std::string cause = failed->sentence.substr(std::min(failed->sentence.size(), kOriginalUnreadable.size() + 2));
        if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
        return db::set_read_problem(task_.store, task_.job.id, file_id,
                                    card_read_message(row.rel_path, AppError::io(cause)));
      }
      // The sentence may quote the provider, whose text may echo what the request carried: it
      // reaches the store and from there the page, so no credential may be in it.
      std::string sentence = mask_secrets(failed->sentence);
      if (sentence.starts_with(kUploadChecksumMismatch)) {
        return db::set_copy_failed_read_back(task_.store, task_.job.id, file_id, idx_, sentence);
      }
      return db::set_copy_status(task_.store, task_.job.id, file_id, idx_, "failed", sentence);
    }
    const std::string& digest = std::get<FileUploaded>(outcome).xxh3;
    auto earlier = db::record_source_hash(task_.store, task_.job.id, file_id, digest);
    if (!earlier) return fail(earlier.error());
    if (*earlier) {
      return db::set_copy_status(task_.store, task_.job.id, file_id, idx_, "failed", card_mismatch_message(**earlier));
    }
    if (auto r = db::set_copy_status(task_.store, task_.job.id, file_id, idx_, "verified", std::nullopt); !r) return r;
    // A refused upload replaced on the way is gone; one kept from before proves nothing now.
    if (auto r = db::set_refused_upload(task_.store, task_.job.id, file_id, idx_, std::nullopt); !r) return r;
    if (row.read_problem) {
      if (auto r = db::set_read_problem(task_.store, task_.job.id, file_id, std::nullopt); !r) return r;
    }
    if (!hooks_.hand_on_verified) return {};
    // The hand-on was written for one caller at a time, as the local stage calls it.
    std::lock_guard lock(hand_on_mutex_);
    return hooks_.hand_on_verified(file_id, row);
  }

  // `kept`: the copy's upload refused before, when one was.
  FileOutcome upload(const db::FileRow& row, const std::optional<db::RefusedUpload>& kept) {
    const CloudProvider provider = destination_.provider;
    auto connection = cloud_.connections.find(provider);
    if (connection == cloud_.connections.end()) return FileFailed{not_connected(provider)};
    const CloudAuth& auth = connection->second;

    const std::string& name = row.dest_rel ? *row.dest_rel : row.rel_path;
    auto relative = destination_file_path(fs::path(), task_.job, name, row.kind, std::nullopt);
    if (!relative) return FileFailed{relative.error().text()};
    auto levels = cloud_path_levels(*relative);
    if (!levels) return FileFailed{std::string(kPathNotForTheCloud)};
    const std::string file_name = std::move(levels->back());
    levels->pop_back();

    // Held open beneath the card, like a local copy's source: the upload reads this very file,
    // and only when it is the one the job listed.
    auto source = open_listed_file(task_.job.source, row.rel_path, {row.size, row.modified_ns});
    if (!source) return FileFailed{source.error().text()};
    auto before = source_stamp(source->fd());
    if (!before) return FileFailed{fmt::format("Couldn't read the original: {}", before.error().text())};
    const auto size = static_cast<std::uint64_t>(before->size);

    auto folder = ensure_folder_path(auth, *levels);
    if (!folder) return folder.error();
    // Only a refusal in this very folder under this very name can be the file in the way.
    std::optional<RemoteFile> refused_before;
    if (kept && kept->folder == *folder && kept->name == file_name) {
      refused_before = RemoteFile{.id = kept->file_id, .checksum = kept->checksum, .size = kept->size};
    }

    const UploadContext context{.auth = auth,
                                .gate = {[this] { return pause_gate(task_.control, stop_, clock_); },
                                         [this](Clock::Duration delay) { wait_or_wake(delay, task_.control, stop_, clock_); }},
                                .blocking = *readers_,
                                .progress = task_.control.dest_bytes[task_.dest_idx],
                                .retry_base = cloud_.retry_base,
                                .stop = stop_,
                                .refused = std::move(refused_before)};
    auto uploaded = cloud_upload_file(context, *folder, file_name, source->path(), size);
    if (uploaded) {
      // The upload reads the card piece by piece, the slower the connection the longer: a file
      // written to meanwhile was sent as a mix of its versions, which no checksum of the sent
      // bytes can tell, and that mix must not become the file's reference digest. Looked at by
      // its name on the card too: the held path only finds the held file again, which a file
      // renamed over it leaves as it was (through exfat-fuse, while another reader still has it
      // open, not even its change time moves), and the card now holds another file under the
      // name that was backed up.
      if (auto same = check_source_unchanged(*before, source->fd(), fs::path(task_.job.source) / row.rel_path);
          !same) {
        return FileFailed{same.error().text()};
      }
      return FileUploaded{std::move(uploaded->xxh3)};
    }
    if (const auto* failed = std::get_if<UploadMessage>(&uploaded.error())) {
      std::optional<db::RefusedUpload> refused;
      if (failed->refused) {
        refused = db::RefusedUpload{.folder = *folder, .name = file_name, .file_id = failed->refused->id,
                                    .size = failed->refused->size, .checksum = failed->refused->checksum};
      }
      return FileFailed{failed->sentence, std::move(refused)};
    }
    return FileStopped{};
  }

  // The id of the deepest of the job's folders below the destination folder, made one level at
  // a time where the run has not met it yet.
  std::expected<std::string, FileOutcome> ensure_folder_path(const CloudAuth& auth,
                                                             const std::vector<std::string>& names) {
    const CloudProvider provider = destination_.provider;
    std::string parent = destination_.folder;
    std::string key = destination_.folder;
    for (const std::string& name : names) {
      key += "/";
      key += name;
      {
        std::lock_guard lock(cloud_.folders_mutex);
        if (auto cached = cloud_.folders.find({provider, key}); cached != cloud_.folders.end()) {
          parent = cached->second;
          continue;
        }
      }
      std::uint32_t attempts = 0;
      for (;;) {
        if (!pause_gate(task_.control, stop_, clock_)) return std::unexpected(FileStopped{});
        auto made = create_provider_folder(auth, parent, name, stop_);
        if (made) {
          std::lock_guard lock(cloud_.folders_mutex);
          cloud_.folders[{provider, key}] = *made;
          parent = std::move(*made);
          break;
        }
        const CloudError& error = made.error();
        if (!error.transient()) return std::unexpected(FileFailed{error.message});
        if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
        const auto server = error.kind == CloudError::Kind::Retry ? error.seconds : std::nullopt;
        wait_or_wake(upload_retry_wait(cloud_.retry_base, attempts, server), task_.control, stop_, clock_);
      }
    }
    return parent;
  }

  const DestinationTask& task_;
  const DestinationHooks& hooks_;
  CloudJobContext& cloud_;
  const CloudDestination& destination_;
  const std::int64_t idx_;
  const std::stop_token stop_;
  const Clock& clock_;
  ThreadPool* readers_ = nullptr;
  std::vector<std::int64_t> pending_;
  std::atomic<bool> source_left_{false};  // an upload failed because the card went away
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // next_ and first_failure_
  std::size_t next_ = 0;
  std::optional<AppError> first_failure_;
  std::mutex hand_on_mutex_;
};

}  // namespace

std::map<CloudProvider, CloudAuth> cloud_connections_for_job(CloudState& cloud, db::Store& store,
                                                             const std::vector<std::string>& destinations) {
  std::map<CloudProvider, CloudAuth> out;
  const std::optional<std::string> key = gallery::account_key(store);
  if (!key) return out;
  for (const std::string& text : destinations) {
    auto destination = parse_cloud_destination(text);
    if (!destination || out.contains(destination->provider)) continue;
    if (auto auth = token_provider_for(cloud, store, destination->provider, *key)) {
      out.emplace(destination->provider, std::move(*auth));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> cloud_path_levels(const fs::path& relative) {
  if (relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  std::vector<std::string> levels;
  for (const fs::path& level : relative) {
    const std::string text = level.string();
    if (text.empty() || text == ".") continue;
    if (text == ".." || !is_valid_utf8(text)) return std::nullopt;
    levels.push_back(text);
  }
  if (levels.empty()) return std::nullopt;
  return levels;
}

Result<void> cloud_backup_stage(const DestinationTask& task, const DestinationHooks& hooks, CloudJobContext& cloud,
                                const CloudDestination& destination, std::stop_token stop, const Clock& clock) {
  if (task.dest_idx >= task.control.dest_bytes.size()) {
    return fail(AppError::msg(fmt::format("This run has no destination {}", task.dest_idx)));
  }
  CloudStage stage(task, hooks, cloud, destination, std::move(stop), clock);
  return stage.run();
}

}  // namespace tarnwick::pipeline
