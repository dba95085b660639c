#include "models/manager.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "models/catalogue.h"
#include "util/atomic_file.h"
#include "util/owned_fd.h"

namespace tarnwick::models {
namespace fs = std::filesystem;

namespace {

constexpr auto kLookInterval = std::chrono::seconds(60);

std::string system_error_text(int err) { return std::strerror(err); }

std::string no_digest_sentence(const ModelFile& file) {
  return fmt::format(
      "No published checksum is known for {}, so it can't be downloaded or verified; the model catalogue must give "
      "its SHA-256.",
      file.name);
}

// Where a download of one file stands across its sources.
struct FileDownload {
  const ModelFile& file;
  fs::path path;
  fs::path part;
  std::uint64_t have = 0;
  bool oversize = false;  // a source sent more than the file's size: no further request this pass
};

std::string larger_sentence(const ModelFile& file) { return fmt::format("{} was larger than expected", file.name); }

// Streams one source's answer into the partial file. Returns the failure text, or nothing when
// the partial file now holds exactly `size` bytes (not yet checked).
std::optional<std::string> fetch_from_source(const http::Client& client, const std::string& url, FileDownload& d,
                                             std::stop_token stop) {
  http::Request request;
  request.url = url;
  if (d.have > 0) request.headers.emplace_back("range", fmt::format("bytes={}-", d.have));
  request.stop = stop;
  // The body goes to the partial file, and on_body stops reading once it passes the size the
  // catalogue gives, with a sentence of its own.
  request.answer_limit = std::nullopt;

  OwnedFd out;
  std::optional<std::string> write_failure;
  bool opened = false;
  const std::uint64_t asked_from = d.have;

  // Opens the partial file for the answer's body: appended to for a 206 from where it stops,
  // emptied for a whole body.
  auto open_part = [&](long status) -> bool {
    if (asked_from > 0 && status != 206) d.have = 0;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (d.have > 0 ? O_APPEND : O_TRUNC);
    out.reset(::open(d.part.c_str(), flags, 0600));
    if (out.get() < 0) {
      write_failure = system_error_text(errno);
      return false;
    }
    opened = true;
    return true;
  };

  long head_status = 0;
  request.on_head = [&](long status, const http::Headers& headers) {
    head_status = status;
    if (status < 200 || status > 299) return false;  // the body of an error is not the file
    if (status == 206 && asked_from > 0) {
      // A part that does not start where the partial file ends would be appended in the wrong place.
      std::string range;
      for (const auto& [name, value] : headers) {
        if (name.size() == 13 && strncasecmp(name.c_str(), "content-range", 13) == 0) range = value;
      }
      if (!range.starts_with(fmt::format("bytes {}-", asked_from))) {
        write_failure = fmt::format("The model source sent the wrong part of {}", d.file.name);
        return false;
      }
    }
    return open_part(status);
  };
  request.on_body = [&](std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(out.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_failure = system_error_text(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      d.have += static_cast<std::uint64_t>(n);
    }
    return d.have <= d.file.size;
  };

  auto answer = client.send(request);
  if (!answer) return fmt::format("Couldn't reach the model source: {}", answer.error().description);
  const long status = answer->status;
  if (status < 200 || status > 299) {
    if (asked_from > 0 && status != 206) d.have = 0;
    return fmt::format("The model download failed (HTTP {})", status);
  }
  if (write_failure) return *write_failure;
  // An answer without a body never reached on_head: it still decides the partial file.
  if (!opened && head_status == 0 && !open_part(status)) return *write_failure;
  if (answer->body_error) return fmt::format("The model download was interrupted: {}", *answer->body_error);
  if (::fsync(out.get()) != 0) return system_error_text(errno);
  out.reset(-1);
  if (d.have < d.file.size) return fmt::format("{} was shorter than expected", d.file.name);
  if (d.have > d.file.size) {
    d.oversize = true;
    return larger_sentence(d.file);
  }
  return std::nullopt;
}

// A complete partial file is checked and put in place. Returns the failure text, or nothing
// with `placed` holding the fingerprint of the file in place.
std::optional<std::string> finish_part(FileDownload& d, bool& fatal, FileFingerprint& placed) {
  std::error_code ec;
  FileFingerprint hashed;
  const auto check = check_model_file(d.part.parent_path(),
                                      ModelFile{d.part.filename().string(), d.file.sha256, {}, d.file.size}, &hashed);
  if (check != FileCheck::Matched || hashed.size != d.file.size) {
    fs::remove(d.part, ec);
    d.have = 0;
    return fmt::format("{} didn't match its published checksum", d.file.name);
  }
  fs::rename(d.part, d.path, ec);
  if (ec) {
    fatal = true;
    return ec.message();
  }
  // The rename moves the change time on; everything else must still be the file just hashed.
  auto now = file_fingerprint(d.path);
  if (!now || now->device != hashed.device || now->inode != hashed.inode || now->size != hashed.size ||
      now->modified_ns != hashed.modified_ns) {
    return fmt::format("{} changed after it was checked", d.file.name);
  }
  placed = *now;
  return std::nullopt;
}

Result<FileFingerprint> download_one(const http::Client& client, const ModelFile& file, const fs::path& model_folder,
                                     std::stop_token stop) {
  FileDownload d{file, model_folder / fs::path(file.name), {}};
  d.part = fs::path(d.path.string() + ".part");

  std::error_code ec;
  fs::create_directories(d.path.parent_path(), ec);
  if (ec) return fail(AppError::io(ec.message()));

  const auto part_size = fs::file_size(d.part, ec);
  d.have = ec ? 0 : part_size;
  if (d.have > file.size) {
    fs::remove(d.part, ec);
    if (ec) return fail(AppError::io(ec.message()));
    d.have = 0;
  }

  if (file.sources.empty()) return fail(AppError::msg(fmt::format("Couldn't download {}", file.name)));
  std::string last_failure;
  for (const auto& source : file.sources) {
    if (stop.stop_requested()) return fail(AppError::msg("The model download was stopped."));
    if (d.oversize) {
      last_failure = larger_sentence(file);
      continue;
    }
    if (d.have != file.size) {
      if (auto failure = fetch_from_source(client, source, d, stop)) {
        last_failure = std::move(*failure);
        continue;
      }
    }
    bool fatal = false;
    FileFingerprint placed;
    if (auto failure = finish_part(d, fatal, placed)) {
      if (fatal) return fail(AppError::io(*failure));
      last_failure = std::move(*failure);
      continue;
    }
    return placed;
  }
  return fail(AppError::msg(last_failure));
}

void set_ready(ModelsState& models, const ModelSpec& spec, std::uint32_t& failures,
               std::optional<std::vector<FileFingerprint>> fingerprints) {
  if (fingerprints) mark_model_verified(models, spec.id, std::move(*fingerprints));
  set_model_state(models, spec.id, Ready{});
  failures = 0;
  // Only after the state is stored, so a woken waiter finds it.
  models.changed.notify_all();
}

}  // namespace

DownloadSettings download_settings_from_environment() {
  DownloadSettings settings;
  settings.ca_file = model_ca_file();
  return settings;
}

Result<std::shared_ptr<http::Client>> build_download_client(std::chrono::milliseconds connect_limit,
                                                            std::chrono::milliseconds read_limit, bool https_only,
                                                            const std::optional<std::string>& ca_file) {
  http::ClientSettings settings;
  settings.connect_limit = connect_limit;
  settings.read_limit = read_limit;
  // Model hosts hand downloads on to their storage; every hop must stay on https.
  settings.follow_redirects = true;
  settings.https_only = https_only;
  settings.ca_file = ca_file;
  return http::Client::build(std::move(settings));
}

Result<std::vector<FileFingerprint>> download_model_file(const ModelSpec& spec, const fs::path& model_folder,
                                                         const DownloadSettings& settings, std::stop_token stop,
                                                         const std::map<std::string, FileFingerprint>& already_verified) {
  auto client = build_download_client(settings.connect_limit, settings.read_limit, true, settings.ca_file);
  if (!client) return fail(client.error());

  std::vector<FileFingerprint> prints;
  for (const auto& file : spec.files) {
    // Bytes that cannot be checked are never fetched, nor taken into a model.
    if (file.sha256.empty()) return fail(AppError::msg(no_digest_sentence(file)));
    const fs::path path = model_folder / fs::path(file.name);
    std::error_code ec;
    const auto present = fs::is_regular_file(path, ec) && fs::file_size(path, ec) == file.size && !ec;
    if (present) {
      if (auto known = already_verified.find(file.name);
          known != already_verified.end() && file_fingerprint(path) == known->second) {
        prints.push_back(known->second);
        continue;
      }
      // A file of the right size may still be damaged; it joins the model only once it matched.
      FileFingerprint matched;
      switch (check_model_file(model_folder, file, &matched, stop)) {
        case FileCheck::Matched:
          prints.push_back(matched);
          continue;
        case FileCheck::Differed:
          break;  // deleted: fetch it again
        case FileCheck::NoDigest:
          return fail(AppError::msg(no_digest_sentence(file)));
        case FileCheck::Unreadable: {
          if (stop.stop_requested()) return fail(AppError::msg("The model download was stopped."));
          auto digest = sha256_file_hex(path);
          return fail(AppError::io(digest ? fmt::format("{} couldn't be read", file.name) : digest.error().text()));
        }
      }
    }
    auto placed = download_one(**client, file, model_folder, stop);
    if (!placed) return fail(placed.error());
    prints.push_back(*placed);
  }

  if (auto written = write_file_atomically(model_folder / "NOTICE.txt", spec.notice, FileReaders::owner_only); !written) {
    return fail(written.error());
  }
  return prints;
}

std::chrono::seconds failure_delay(std::uint32_t failures, Clock::WallTime now) {
  const std::uint32_t k = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 10);
  const std::uint64_t base = std::min<std::uint64_t>(5ull << k, 600);
  const auto since_epoch = now.time_since_epoch();
  std::uint64_t nanos = 0;
  if (since_epoch.count() >= 0) {
    nanos = static_cast<std::uint64_t>(
        (std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) % std::chrono::seconds(1)).count());
  }
  const std::uint64_t jitter = nanos % (base / 10 + 1);
  return std::chrono::seconds(base + jitter);
}

PassEnd model_pass(ModelsState& models, const ModelSpec& spec, const DownloadSettings& settings,
                   std::uint32_t& failures, std::stop_token stop) {
  const fs::path folder = model_folder(models, spec.id);
  std::error_code ignored;
  fs::create_directories(folder, ignored);

  const bool was_dirty = take_dirty(models, spec.id);
  bool complete = model_files_present(folder, spec.files);
  // A ready model whose files were replaced since they were verified is checked again.
  if (model_is_ready(models, spec.id) && !was_dirty && complete && model_files_still_verified(models, spec)) {
    return PassEnd::Nothing;
  }

  std::map<std::string, FileFingerprint> verified_now;
  if (complete && model_files_still_verified(models, spec)) {
    set_ready(models, spec, failures, std::nullopt);
    return PassEnd::Ready;
  }
  if (complete && model_files_present(folder, spec.files)) {
    std::vector<FileFingerprint> prints;
    for (const auto& file : spec.files) {
      if (stop.stop_requested()) return PassEnd::Stopped;
      FileFingerprint matched;
      if (check_model_file(folder, file, &matched, stop) == FileCheck::Matched) {
        verified_now.emplace(file.name, matched);
        prints.push_back(matched);
      }
    }
    if (stop.stop_requested()) return PassEnd::Stopped;
    if (prints.size() == spec.files.size()) {
      set_ready(models, spec, failures, std::move(prints));
      return PassEnd::Ready;
    }
  }

  set_model_state(models, spec.id, Downloading{});
  auto downloaded = download_model_file(spec, folder, settings, stop, verified_now);
  if (stop.stop_requested()) return PassEnd::Stopped;
  if (downloaded) {
    set_ready(models, spec, failures, std::move(*downloaded));
    return PassEnd::Ready;
  }
  if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  set_model_state(models, spec.id, Failed{downloaded.error().text()});
  return PassEnd::Failed;
}

void wait_model_work(ModelsState& models, const ModelSpec& spec, std::uint64_t seen, const Clock& clock,
                     std::stop_token stop) {
  for (;;) {
    const std::uint64_t now = wait_models_changed(models, seen, stop, clock, kLookInterval);
    if (stop.stop_requested() || now != seen) return;
    if (!model_files_present(model_folder(models, spec.id), spec.files)) return;
    if (model_is_ready(models, spec.id) && !model_files_still_verified(models, spec)) return;
  }
}

void model_manager(std::shared_ptr<ModelsState> models, ModelSpec spec, DownloadSettings settings, const Clock& clock,
                   std::stop_token stop) {
  std::uint32_t failures = 0;
  while (!stop.stop_requested()) {
    // Read before the pass looks, so a change during the pass ends the wait after it at once.
    const std::uint64_t seen = models->changed.generation();
    switch (model_pass(*models, spec, settings, failures, stop)) {
      case PassEnd::Stopped:
        return;
      case PassEnd::Failed:
        wait_models_changed(*models, seen, stop, clock, failure_delay(failures, clock.now()));
        break;
      case PassEnd::Nothing:
      case PassEnd::Ready:
        wait_model_work(*models, spec, seen, clock, stop);
        break;
    }
  }
}

}  // namespace tarnwick::models
