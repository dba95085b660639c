// The handle of the local judge server, a `llama-server` child process that the photo judge
// starts on demand and that must never outlive the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/child_process.h"

namespace tarnwick {

struct LlamaServer {
  // The llama-server program, or nothing when no candidate folder holds one; the judge reports
  // the missing program when it is first needed.
  std::optional<std::filesystem::path> program;

  std::mutex child_mutex;  // "llama server": guards `child`
  std::optional<platform::ChildProcess> child;

  std::mutex idle_mutex;  // "llama idle": guards `last_use`
  std::chrono::steady_clock::time_point last_use;
};

// Looks for the llama-server program beside the executable and in the resource folder's
// "llama" folder (both may be unknown) and builds the handle with an empty child slot. Never fails.
std::shared_ptr<LlamaServer> locate_llama_server(const std::optional<std::filesystem::path>& exe_dir,
                                                 const std::optional<std::filesystem::path>& resource_dir,
                                                 std::chrono::steady_clock::time_point now);

// Takes the child out of its slot, kills it, waits for it and releases its pipe. Errors of the
// kill and the wait are ignored; an empty slot does nothing. Called at exit.
void stop_llama_server(LlamaServer& server);

}  // namespace tarnwick
