#include "platform/folders.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tarnwick::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  // The XDG rules say a relative value is invalid and must be ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<fs::path> xdg_dir(const char* variable, const char* fallback_under_home, std::string_view what) {
  if (auto base = absolute_env(variable)) return *base / kAppIdentifier;
  if (auto home = absolute_env("HOME")) return *home / fallback_under_home / kAppIdentifier;
  return fail(AppError::io(std::string("Couldn't find the ") + std::string(what) +
                           " folder: neither " + variable + " nor HOME is set to an absolute path."));
}

// Takes group and other permissions off everything inside `folder`. A link is left alone (its
// mode means nothing, and a chmod through it would reach what it points at).
void close_contents(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    const mode_t mode = info.st_mode & 07777;
    // A folder keeps what its owner needs to go on through it.
    const mode_t wanted = S_ISDIR(info.st_mode) ? (mode & 0700) | 0700 : mode & 0700;
    if (wanted != mode) (void)::chmod(it->path().c_str(), wanted);
  }
}

}  // namespace

Result<void> keep_private(const fs::path& folder) {
  auto refuse = [&](int err) {
    return fail(AppError::io(fmt::format("Couldn't create the folder {}: {}", folder.string(), std::strerror(err))));
  };
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return refuse(errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return refuse(errno);
  if (!S_ISDIR(info.st_mode)) return refuse(ENOTDIR);
  if ((info.st_mode & 0777) == 0700) return {};
  close_contents(folder);
  (void)::chmod(folder.c_str(), 0700);
  return {};
}

Result<fs::path> app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share", "application data"); }

Result<fs::path> user_data_dir() {
  auto app = app_data_dir();
  if (!app) return fail(app.error());
  return app->parent_path();
}

Result<fs::path> app_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache", "cache"); }

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> resource_dir() { return executable_dir(); }

}  // namespace tarnwick::platform
