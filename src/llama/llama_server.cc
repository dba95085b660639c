#include "llama/llama_server.h"

#include <system_error>
#include <vector>

namespace tarnwick {
namespace fs = std::filesystem;

std::shared_ptr<LlamaServer> locate_llama_server(const std::optional<fs::path>& exe_dir,
                                                 const std::optional<fs::path>& resource_dir,
                                                 const Clock& clock) {
  std::vector<fs::path> folders;
  if (exe_dir) folders.push_back(*exe_dir);
  if (resource_dir) {
    folders.push_back(*resource_dir / "llama");
    folders.push_back(*resource_dir);
  }
  if (exe_dir && exe_dir->has_parent_path()) {
    folders.push_back(exe_dir->parent_path() / "Resources" / "llama");
    folders.push_back(exe_dir->parent_path() / "Resources");
  }
  auto server = std::make_shared<LlamaServer>();
  for (const auto& folder : folders) {
    fs::path candidate = folder / "llama-server";
    std::error_code ec;
    if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) {
      server->program = candidate;
      break;
    }
  }
  server->clock = &clock;
  server->last_use = clock.steady_now();
  return server;
}

Clock::SteadyTime llama_last_use(LlamaServer& server) {
  std::lock_guard lock(server.idle_mutex);
  return server.last_use;
}

void touch_llama_server(LlamaServer& server) {
  const auto now = server.clock->steady_now();
  std::lock_guard lock(server.idle_mutex);
  server.last_use = now;
}

Result<std::uint16_t> ensure_llama_server(LlamaServer&) {
  return fail(AppError::msg("The photo judge is missing from this install (llama-server). Reinstall Tarnwick."));
}

Result<LlamaResponse> llama_http_request(std::uint16_t, std::string_view, std::string_view,
                                         const std::optional<std::string>&, int) {
  return fail(AppError::msg("llama-server didn't answer: not built yet"));
}

void stop_llama_server(LlamaServer& server) {
  std::optional<platform::ChildProcess> child;
  std::lock_guard lock(server.child_mutex);
  child.swap(server.child);
  if (!child) return;
  child->kill();
  (void)child->wait();
}

}  // namespace tarnwick
