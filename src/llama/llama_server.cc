#include "llama/llama_server.h"

#include <system_error>
#include <vector>

namespace tarnwick {
namespace fs = std::filesystem;

std::shared_ptr<LlamaServer> locate_llama_server(const std::optional<fs::path>& exe_dir,
                                                 const std::optional<fs::path>& resource_dir,
                                                 std::chrono::steady_clock::time_point now) {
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
  server->last_use = now;
  return server;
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
