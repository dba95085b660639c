#include "models/registry.h"

#include <fcntl.h>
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

std::shared_ptr<ModelsState> new_models_state(std::filesystem::path folder) {
  auto models = std::make_shared<ModelsState>();
  models->folder = std::move(folder);
  models->states.emplace(std::string(kCullModelId), NotDownloaded{});
  models->states.emplace(std::string(kJudgeModelId), NotDownloaded{});
  return models;
}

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
    if (ec || size != file.size) return false;
  }
  return true;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto fail = [&](int err) {
    return std::unexpected(AppError::io(fmt::format("{}: {}", path.string(), std::strerror(err))));
  };
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  Sha256Digest digest;
  std::byte buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    digest.update(buffer, static_cast<std::size_t>(got));
  }
  return digest.text();
}

FileCheck check_model_file(const std::filesystem::path& model_folder, const ModelFile& file) {
  if (file.sha256.empty()) return FileCheck::NoDigest;
  auto path = model_folder / std::filesystem::path(file.name);
  auto digest = sha256_file_hex(path);
  if (!digest) return FileCheck::Unreadable;
  if (*digest == file.sha256) return FileCheck::Matched;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return FileCheck::Differed;
}

bool verify_model_files(const std::filesystem::path& model_folder, std::span<const ModelFile> files) {
  bool all = true;
  for (const auto& file : files) {
    if (check_model_file(model_folder, file) != FileCheck::Matched) all = false;
  }
  return all;
}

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
    auto path = model_folder / std::filesystem::path(file.name);
    std::error_code size_ec, time_ec;
    auto size = std::filesystem::file_size(path, size_ec);
    auto time = std::filesystem::last_write_time(path, time_ec);
    if (size_ec || time_ec) {
      prints.push_back({});
    } else {
      prints.push_back({size, time});
    }
  }
  return prints;
}

void mark_model_verified(ModelsState& models, const ModelSpec& spec, const std::filesystem::path& model_folder) {
  std::lock_guard lock(models.verified_mu);
  models.verified.insert_or_assign(spec.id, file_fingerprints(model_folder, spec.files));
}

std::optional<std::vector<FileFingerprint>> verified_fingerprints(ModelsState& models, std::string_view id) {
  std::lock_guard lock(models.verified_mu);
  auto it = models.verified.find(id);
  if (it == models.verified.end()) return std::nullopt;
  return it->second;
}

bool take_dirty(ModelsState& models, std::string_view id) {
  std::lock_guard lock(models.dirty_mu);
  auto it = models.dirty.find(id);
  if (it == models.dirty.end()) return false;
  models.dirty.erase(it);
  return true;
}

std::uint64_t wait_models_changed(ModelsState& models, std::uint64_t seen, std::stop_token stop, const Clock& clock,
                                  std::optional<Clock::Duration> timeout) {
  return models.changed.wait(seen, std::move(stop), clock, timeout);
}

}  // namespace tarnwick::models
