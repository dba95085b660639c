#include "platform/folders.h"

#include <cstdlib>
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

}  // namespace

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
