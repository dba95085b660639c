/*
 * Keeps each model's state, damage reports and verified fingerprints in one shared ModelsState,
 * and hashes model files against their catalogue digests. A full check yields fingerprints,
 * mark_model_verified stores them, and model_files_still_verified later compares them with the
 * disk without reading the files again. States, damage reports and fingerprints each have their
 * own mutex; no function here holds two at once or keeps one during file work. Storing a state or
 * fingerprints wakes nobody, so the caller must notify `changed` afterwards; only
 * mark_model_damaged does so itself.
 */
#include "models/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/digest.h"
#include "util/owned_fd.h"

namespace tarnwick::models {

Json model_state_json(const ModelState& state) {
  return std::visit(
      [](const auto& s) -> Json {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, NotDownloaded>) return Json{{"state", "notDownloaded"}};
        if constexpr (std::is_same_v<S, Downloading>) return Json{{"state", "downloading"}};
        if constexpr (std::is_same_v<S, Ready>) return Json{{"state", "ready"}};
        if constexpr (std::is_same_v<S, Failed>) return Json{{"state", "failed"}, {"message", s.message}};
      },
      state);
}

// Only the cull and judge models start with an entry; model_state gives nothing for another id
// until set_model_state stores one.
std::shared_ptr<ModelsState> new_models_state(std::filesystem::path folder) {
  auto models = std::make_shared<ModelsState>();
  models->folder = std::move(folder);
  models->states.emplace(std::string(kCullModelId), NotDownloaded{});
  models->states.emplace(std::string(kJudgeModelId), NotDownloaded{});
  return models;
}

// Reads `folder` without a lock, so it must stay fixed once threads share the state.
std::filesystem::path model_folder(const ModelsState& models, std::string_view id) {
  return models.folder / std::filesystem::path(std::string(id));
}

void set_model_state(ModelsState& models, std::string_view id, ModelState state) {
  std::lock_guard lock(models.states_mu);
  models.states.insert_or_assign(std::string(id), std::move(state));
}

std::optional<ModelState> model_state(ModelsState& models, std::string_view id) {
  std::lock_guard lock(models.states_mu);
  auto it = models.states.find(id);
  if (it == models.states.end()) return std::nullopt;
  return it->second;
}

bool model_is_ready(ModelsState& models, std::string_view id) {
  std::lock_guard lock(models.states_mu);
  auto it = models.states.find(id);
  return it != models.states.end() && std::holds_alternative<Ready>(it->second);
}

bool model_files_present(const std::filesystem::path& model_folder, std::span<const ModelFile> files) {
  for (const auto& file : files) {
    std::error_code ec;
    auto path = model_folder / std::filesystem::path(file.name);
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    auto size = std::filesystem::file_size(path, ec);
    // `ec` has to be tested too, since file_size reports an error as the largest possible number.
    if (ec || size != file.size) return false;
  }
  return true;
}

namespace {

// Reads `fd` to its end into `digest`; the errno of a failed read, ECANCELED when `stop` came.
int hash_fd(int fd, Sha256Digest& digest, const std::stop_token& stop) {
  // The file passes through in 8 KiB pieces, so memory use doesn't grow with its size and a stop
  // is noticed between two reads.
  std::byte buffer[8192];
  for (;;) {
    if (stop.stop_requested()) return ECANCELED;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    digest.update(buffer, static_cast<std::size_t>(got));
  }
}

std::int64_t nanoseconds(const timespec& t) {
  // Widened before multiplying so a 32-bit time_t can't overflow: 2 s and 5 ns give 2,000,000,005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<FileFingerprint> fingerprint_of(const struct stat& st) {
  // A directory or device has no fingerprint, so it can't pass for a model file.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileFingerprint{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace

// Describes the file that is open, even if its path has since been renamed or replaced;
// file_fingerprint follows the path instead.
std::optional<FileFingerprint> fd_fingerprint(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return fingerprint_of(st);
}

std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fingerprint_of(st);
}

// Unlike check_model_file, this keeps the system's reason for a failure; download_model_file calls
// it after an Unreadable result to get that text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto fail = [&](int err) {
    return std::unexpected(AppError::io(fmt::format("{}: {}", path.string(), std::strerror(err))));
  };
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  Sha256Digest digest;
  if (int err = hash_fd(fd.get(), digest, {}); err != 0) return fail(err);
  return digest.text();
}

// Only a completed hash that differs deletes the file. A failed open or read, a change during
// hashing and a requested stop all give Unreadable and leave it in place. `matched` is written
// only on a match.
FileCheck check_model_file(const std::filesystem::path& model_folder, const ModelFile& file,
                           FileFingerprint* matched, std::stop_token stop) {
  if (file.sha256.empty()) return FileCheck::NoDigest;
  auto path = model_folder / std::filesystem::path(file.name);
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileCheck::Unreadable;
  // The fingerprint is read before and after the bytes: a file written meanwhile was not hashed
  // as it now stands, so its digest says nothing.
  const auto before = fd_fingerprint(fd.get());
  if (!before) return FileCheck::Unreadable;
  Sha256Digest digest;
  if (hash_fd(fd.get(), digest, stop) != 0) return FileCheck::Unreadable;
  if (fd_fingerprint(fd.get()) != before) return FileCheck::Unreadable;
  // An exact text comparison, so the catalogue's digest must be in the same letter case as
  // Sha256Digest's text.
  if (digest.text() == file.sha256) {
    if (matched != nullptr) *matched = *before;
    return FileCheck::Matched;
  }
  fd.reset(-1);
  std::error_code ignored;
  // A failed removal still reports Differed, so callers can't take that result as proof that the
  // path is free.
  std::filesystem::remove(path, ignored);
  return FileCheck::Differed;
}

bool verify_model_files(const std::filesystem::path& model_folder, std::span<const ModelFile> files) {
  bool all = true;
  for (const auto& file : files) {
    // No early exit: each file is checked even after a failure, so one call removes all those
    // whose digest differs.
    if (check_model_file(model_folder, file) != FileCheck::Matched) all = false;
  }
  return all;
}

std::optional<std::vector<FileFingerprint>> verify_model_files_bound(const std::filesystem::path& model_folder,
                                                                     std::span<const ModelFile> files,
                                                                     std::stop_token stop) {
  // Each fingerprint sits at its file's index, the order model_files_still_verified relies on.
  // After a stop the remaining files fail at their first read step, and the partly filled list is
  // dropped.
  std::vector<FileFingerprint> prints(files.size());
  bool all = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (check_model_file(model_folder, files[i], &prints[i], stop) != FileCheck::Matched) all = false;
  }
  if (!all) return std::nullopt;
  return prints;
}

// The dirty mark keeps the next model_pass from leaving the model alone, and erasing the
// fingerprints forces a full hash. The three locks are taken in turn, so another thread can see a
// half-made change; notifying last means a woken keeper finds all of it.
void mark_model_damaged(ModelsState& models, std::string_view id) {
  {
    std::lock_guard lock(models.states_mu);
    models.states.insert_or_assign(std::string(id), NotDownloaded{});
  }
  {
    std::lock_guard lock(models.dirty_mu);
    models.dirty.emplace(id);
  }
  {
    std::lock_guard lock(models.verified_mu);
    if (auto it = models.verified.find(id); it != models.verified.end()) models.verified.erase(it);
  }
  models.changed.notify_all();
}

std::vector<FileFingerprint> file_fingerprints(const std::filesystem::path& model_folder,
                                               std::span<const ModelFile> files) {
  std::vector<FileFingerprint> prints;
  prints.reserve(files.size());
  for (const auto& file : files) {
    // A file that can't be examined gets a default entry instead of being skipped, so the later
    // ones keep their index.
    prints.push_back(file_fingerprint(model_folder / std::filesystem::path(file.name)).value_or(FileFingerprint{}));
  }
  return prints;
}

void mark_model_verified(ModelsState& models, std::string_view id, std::vector<FileFingerprint> fingerprints) {
  std::lock_guard lock(models.verified_mu);
  models.verified.insert_or_assign(std::string(id), std::move(fingerprints));
}

std::optional<std::vector<FileFingerprint>> verified_fingerprints(ModelsState& models, std::string_view id) {
  std::lock_guard lock(models.verified_mu);
  auto it = models.verified.find(id);
  if (it == models.verified.end()) return std::nullopt;
  return it->second;
}

// False when nothing was stored. The change time counts as well, so even a chmod that leaves the
// bytes alone leads to a full hash.
bool model_files_still_verified(ModelsState& models, const ModelSpec& spec) {
  auto stored = verified_fingerprints(models, spec.id);
  return stored && *stored == file_fingerprints(model_folder(models, spec.id), spec.files);
}

std::optional<ModelSpec> catalogue_spec(const ModelsState& models, std::string_view id) {
  for (const auto& spec : models.catalogue) {
    if (spec.id == id) return spec;
  }
  return std::nullopt;
}

// Finding and clearing happen under one lock, so two callers can't both take the same report.
bool take_dirty(ModelsState& models, std::string_view id) {
  std::lock_guard lock(models.dirty_mu);
  auto it = models.dirty.find(id);
  if (it == models.dirty.end()) return false;
  models.dirty.erase(it);
  return true;
}

// wait_model_work reads a result equal to `seen` as no change, and then looks at the disk itself.
std::uint64_t wait_models_changed(ModelsState& models, std::uint64_t seen, std::stop_token stop, const Clock& clock,
                                  std::optional<Clock::Duration> timeout) {
  return models.changed.wait(seen, std::move(stop), clock, timeout);
}

}  // namespace tarnwick::models
