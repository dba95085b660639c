#include "llama/llama_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "util/owned_fd.h"
#include "util/random.h"
#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

constexpr auto kLoadLimit = std::chrono::seconds(120);
constexpr auto kHealthPause = std::chrono::seconds(1);
constexpr int kHealthAnswerSeconds = 3;
// The device list is printed at once, before any model is read; a program that takes longer is
// not asked again, and the GPU is taken to be there.
constexpr auto kDeviceListLimit = std::chrono::seconds(10);
constexpr std::size_t kDeviceListMax = 64 * 1024;
constexpr std::string_view kModelFile = "gemma-4-e4b-it-q4_0.gguf";
constexpr std::string_view kProjectorFile = "mmproj-gemma-4-e4b-it-bf16.gguf";
constexpr std::string_view kStoppedWhileLoading = "llama-server was stopped while loading";
constexpr std::string_view kQuitting = "The photo judge has stopped because Tarnwick is quitting";
constexpr std::string_view kChangedWhileLoading = "The judge model's files changed while llama-server was loading them";

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry would mean the current folder, which says nothing about this install.
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / "llama-server";
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Whether every file still has the fingerprint of the bytes verified in it.
bool still_verified(const VerifiedJudgeFiles& files) {
  if (files.paths.size() != files.prints.size()) return false;
  for (std::size_t i = 0; i < files.paths.size(); ++i) {
    if (models::file_fingerprint(files.paths[i]) != files.prints[i]) return false;
  }
  return true;
}

// The running server's endpoint, or nothing when none runs. A server found dead is taken out of
// the record and reaped; so is one whose model files changed since it started, since it reads
// them as they now are (a file rewritten in place shows in its mapping) or holds bytes that are
// no longer the ones on disk: the next start checks the files again.
std::optional<LlamaEndpoint> running_server(LlamaServer& server) {
  std::optional<platform::ChildProcess> ended;
  LlamaEndpoint endpoint;
  VerifiedJudgeFiles files;
  std::uint64_t start = 0;
  bool on_cpu = false;
  {
    std::lock_guard lock(server.child_mutex);
    if (!server.child) return std::nullopt;
    if (server.child->try_wait()) {
      ended.swap(server.child);
    } else {
      endpoint = LlamaEndpoint{server.port, server.key};
      files = server.files;
      start = server.starts;
      on_cpu = server.on_cpu || server.no_gpu;
    }
  }
  if (!ended) {
    // Looked at without the lock: a slow disk may take its time over the files' metadata.
    if (still_verified(files)) {
      server.judge_on_gpu->store(!on_cpu, std::memory_order_relaxed);
      return endpoint;
    }
    {
      std::lock_guard lock(server.child_mutex);
      // Another caller may have stopped it and started the next one meanwhile.
      if (server.child && server.starts == start) ended.swap(server.child);
    }
    if (ended) fmt::print(stderr, "llama: the judge model's files changed since the server started; stopping it\n");
  }
  if (!ended) return std::nullopt;
  ended->kill();
  (void)ended->wait();
  return std::nullopt;
}

// The system picks a free port for a listener bound to port 0; the listener is closed again so
// the server can bind it.
Result<std::uint16_t> reserve_port() {
  auto failed = [] {
    return fail(AppError::io(fmt::format("Couldn't reserve a loopback port for the photo judge: {}", std::strerror(errno))));
  };
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed();
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return failed();
  return ntohs(address.sin_port);
}

// Whether another program now listens on `port`: the server we started there then lost a race
// for it between our reservation and its own bind. Connections the server closed may linger on
// the port, so the probe reuses the address and only a listener makes the bind fail.
bool port_is_taken(std::uint16_t port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

}  // namespace

// The pipe carries the server's standard output and standard error together. Reading goes on to
// the end of the stream whatever the lines hold: a reader that gave up would leave the server
// blocked on a full pipe.
void forward_llama_log(int fd) {
  auto emit = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fmt::print(stderr, "llama: {}\n", encode_utf8(decode_utf8_lossy(line)));
  };
  std::string pending;
  char buffer[8 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      emit(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) emit(pending);
  ::close(fd);
}

namespace {

void start_log_thread(int fd) {
  if (fd < 0) return;
  try {
    std::thread([fd] {
      pthread_setname_np(pthread_self(), "llama-log");
      forward_llama_log(fd);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);  // the server runs on without its log
  }
}

// "Couldn't start PROGRAM: TEXT" from the child-process layer, down to the system's TEXT.
std::string spawn_failure_text(const AppError& error, const fs::path& program) {
  const std::string prefix = fmt::format("Couldn't start {}: ", program.string());
  if (error.text().starts_with(prefix)) return error.text().substr(prefix.size());
  return error.text();
}

std::string ending_in_words(const platform::ChildProcess& child, int status) {
  if (auto signal = child.end_signal()) return fmt::format("signal {}", *signal);
  return fmt::format("exit code: {}", status);
}

// How one start attempt ended, when no server came of it.
enum class Failure {
  NoPort,    // no loopback port could be reserved
  NotBuilt,  // the program could not be executed
  Exited,    // the server ended while it loaded
  TimedOut,  // the server was not ready within the load limit
  Stopped,   // a stop ended the attempt
  Changed,   // the model's files changed while the server loaded them
};

struct AttemptFailure {
  Failure kind;
  AppError error;
  bool port_taken = false;  // Exited: another program held the server's port
};

struct StartFiles {
  fs::path model;
  fs::path projector;
  VerifiedJudgeFiles verified;  // the catalogue's files of the model, as they were checked
};

// Takes the loading server out of the record and ends it; nothing when a stop already did.
void end_loading(LlamaServer& server) {
  std::optional<platform::ChildProcess> loading;
  {
    std::lock_guard lock(server.child_mutex);
    loading.swap(server.loading);
  }
  if (!loading) return;
  loading->kill();
  (void)loading->wait();
}

// What of Tarnwick's environment the server gets beyond what every program does: where its GPU
// libraries are and which devices it may use. ggml's own switches (GGML_*) tune those backends.
// Nothing of the application's own variables, which carry its secrets, nor llama-server's
// LLAMA_* settings, which could open what its command line keeps closed.
const std::vector<std::string> kServerInherits = {
    "LD_LIBRARY_PATH",    "CUDA_VISIBLE_DEVICES",     "CUDA_DEVICE_ORDER", "HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES",
    "GPU_DEVICE_ORDINAL", "HSA_OVERRIDE_GFX_VERSION", "VK_ICD_FILENAMES",  "VK_DRIVER_FILES",     "GGML_*"};

// One start: a reserved port, the process, and the wait until it answers its health check. On
// success the server is recorded as running; on failure nothing is left recorded or running.
std::expected<LlamaEndpoint, AttemptFailure> start_attempt(LlamaServer& server, const StartFiles& files, bool on_cpu,
                                                           std::uint64_t stops_seen) {
  auto port = reserve_port();
  if (!port) return std::unexpected(AttemptFailure{Failure::NoPort, port.error()});
  const LlamaEndpoint endpoint{*port, random_hex(32)};
  server.held_key.hold(endpoint.key);

  platform::ChildOptions options;
  options.argv = {server.program->string(),
                  "-m", files.model.string(),
                  "--mmproj", files.projector.string(),
                  "-c", "8192",
                  "--parallel", "2",
                  "--host", "127.0.0.1",
                  "--port", std::to_string(*port),
                  "--no-webui",
                  "-ngl", on_cpu ? "0" : "99"};
  options.working_dir = server.program->has_parent_path() ? server.program->parent_path() : fs::path(".");
  options.inherit = kServerInherits;
  // Through the environment, not the command line, which every local user can read.
  options.env = {{"LLAMA_API_KEY", endpoint.key}};
  // Standard output and standard error share the one pipe; the log forwards both.
  options.capture_output = true;
  // Started from the process-wide spawner: the judge's worker threads end after every cycle, and
  // the kernel would take the server with the thread that started it.
  auto child = platform::spawn_lasting(options);
  if (!child) {
    return std::unexpected(AttemptFailure{
        Failure::NotBuilt,
        AppError::msg(fmt::format("llama-server couldn't start: {}", spawn_failure_text(child.error(), *server.program)))});
  }
  start_log_thread(child->release_output_fd());

  std::stop_token stop;
  {
    std::lock_guard lock(server.child_mutex);
    if (server.stops == stops_seen) {
      server.loading = std::move(*child);
      server.loading_stop = std::stop_source();
      stop = server.loading_stop.get_token();
    }
  }
  if (!stop.stop_possible()) {  // stopped before it was recorded: end it here
    child->kill();
    (void)child->wait();
    return std::unexpected(AttemptFailure{Failure::Stopped, AppError::msg(std::string(kStoppedWhileLoading))});
  }

  const Clock& clock = *server.clock;
  const auto began = clock.steady_now();
  auto failed = [&](Failure kind, std::string text, bool port_taken = false) {
    end_loading(server);
    return std::unexpected(AttemptFailure{kind, AppError::msg(std::move(text)), port_taken});
  };
  for (;;) {
    if (clock.steady_now() - began >= kLoadLimit)
      return failed(Failure::TimedOut, "llama-server didn't finish loading within two minutes");
    std::optional<std::string> ended;
    {
      std::lock_guard lock(server.child_mutex);
      if (!server.loading || server.stops != stops_seen) return failed(Failure::Stopped, std::string(kStoppedWhileLoading));
      if (auto status = server.loading->try_wait()) ended = ending_in_words(*server.loading, *status);
    }
    if (ended) {
      return failed(Failure::Exited, fmt::format("llama-server stopped while loading ({})", *ended),
                    port_is_taken(*port));
    }
    auto health = llama_http_request(endpoint, "GET", "/health", std::nullopt, kHealthAnswerSeconds);
    if (health && health->status == 200) break;
    if (!clock.sleep_for(kHealthPause, stop)) return failed(Failure::Stopped, std::string(kStoppedWhileLoading));
  }
  // The server opened the files by path after they were checked; what it loaded is the verified
  // bytes only if the files are still the ones checked.
  if (!still_verified(files.verified)) return failed(Failure::Changed, std::string(kChangedWhileLoading));

  {
    std::lock_guard lock(server.child_mutex);
    if (server.loading && server.stops == stops_seen) {
      server.child = std::move(server.loading);
      server.loading.reset();
      server.port = endpoint.port;
      server.key = endpoint.key;
      server.files = files.verified;
      ++server.starts;
      server.judge_on_gpu->store(!on_cpu && !server.no_gpu, std::memory_order_relaxed);
      const auto now = clock.steady_now();
      std::lock_guard idle(server.idle_mutex);
      server.last_use = now;
      return endpoint;
    }
  }
  return failed(Failure::Stopped, std::string(kStoppedWhileLoading));
}

// Whether the program has a graphics device to put the model on, by its own list of devices.
// Nothing when it cannot tell (a build without the option, a list that does not come in time):
// the GPU is then taken to be there, as the first start's "-ngl 99" takes it.
std::optional<bool> lists_a_gpu(const fs::path& program) {
  platform::ChildOptions options;
  options.argv = {program.string(), "--list-devices"};
  options.working_dir = program.has_parent_path() ? program.parent_path() : fs::path(".");
  options.inherit = kServerInherits;
  options.capture_output = true;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  std::string listing;
  bool ended = false;
  const auto limit = std::chrono::steady_clock::now() + kDeviceListLimit;
  while (listing.size() < kDeviceListMax) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{child->output_fd(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(child->output_fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    listing.append(buffer, static_cast<std::size_t>(got));
  }
  if (!ended) {
    child->kill();
    (void)child->wait();
    return std::nullopt;
  }
  auto status = child->wait();
  if (!status || *status != 0) return std::nullopt;
  return gpu_in_device_list(listing);
}

// A start attempt that tries once more on a new port when another program took the port before
// the server could bind it: that says nothing about the server or the GPU.
std::expected<LlamaEndpoint, AttemptFailure> start_on(LlamaServer& server, const StartFiles& files, bool on_cpu,
                                                      std::uint64_t stops_seen) {
  auto started = start_attempt(server, files, on_cpu, stops_seen);
  if (started || !started.error().port_taken) return started;
  fmt::print(stderr, "llama: {} start failed: {}; its port was taken, trying another\n", on_cpu ? "CPU" : "GPU",
             started.error().error.text());
  return start_attempt(server, files, on_cpu, stops_seen);
}

}  // namespace

std::optional<bool> gpu_in_device_list(std::string_view listing) {
  bool listed = false;
  bool device = false;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!listed) {
      listed = line == "Available devices:";
      continue;
    }
    // A device is an indented "NAME: DESCRIPTION"; the processor is never listed.
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) break;
    const std::size_t name = line.find_first_not_of(" \t");
    const std::size_t colon = line.find(": ", name);
    if (colon != std::string_view::npos && colon > name && line[name] != '(') device = true;
  }
  if (!listed) return std::nullopt;
  return device;
}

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
  if (!server->program) server->program = find_on_path();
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

namespace {

bool is_closed(LlamaServer& server) {
  std::lock_guard lock(server.child_mutex);
  return server.closed;
}

// The judge model's files must be the ones the model keeper verified: a file replaced since (at
// the same size, even with its old modification time) is hashed again here before any server
// reads it. Gives the files with the fingerprints of their verified bytes, which the server is
// then bound to; fails with the sentence the start returns.
Result<VerifiedJudgeFiles> confirm_judge_files(LlamaServer& server, const fs::path& folder) {
  models::ModelsState& registry = *server.models;
  const auto spec = models::catalogue_spec(registry, models::kJudgeModelId);
  if (!spec) {
    models::mark_model_damaged(registry, models::kJudgeModelId);
    return fail(AppError::msg("The judge model is incomplete; it will be downloaded again"));
  }
  VerifiedJudgeFiles files;
  for (const auto& file : spec->files) files.paths.push_back(folder / fs::path(file.name));
  if (auto stored = models::verified_fingerprints(registry, models::kJudgeModelId);
      stored && *stored == models::file_fingerprints(folder, spec->files)) {
    files.prints = std::move(*stored);
    return files;
  }
  auto prints = models::verify_model_files_bound(folder, spec->files, server.closing.get_token());
  if (server.closing.stop_requested()) return fail(AppError::msg(std::string(kQuitting)));
  if (!prints) {
    models::mark_model_damaged(registry, models::kJudgeModelId);
    return fail(AppError::msg("The judge model is incomplete; it will be downloaded again"));
  }
  models::mark_model_verified(registry, models::kJudgeModelId, *prints);
  files.prints = std::move(*prints);
  return files;
}

// A start whose model files changed while the server loaded them: they are checked again now, so
// that damaged bytes are said (and go back to the keeper) at once; bytes that still match are
// used by the next start.
AppError changed_while_loading(LlamaServer& server, const fs::path& folder) {
  fmt::print(stderr, "llama: {}\n", kChangedWhileLoading);
  if (auto confirmed = confirm_judge_files(server, folder); !confirmed) return confirmed.error();
  return AppError::msg(std::string(kChangedWhileLoading));
}

}  // namespace

// A start goes to the GPU first. When that attempt fails (the program could not be executed,
// the server ended while it loaded, or it was not ready in time), the CPU takes over for the rest
// of the session and gets one attempt; only its failure is returned. A port that another program
// took is tried again on the same device; no port at all, a stop, quitting and model files that
// changed while the server loaded them end the start at once.
Result<LlamaEndpoint> ensure_llama_server(LlamaServer& server) {
  if (auto running = running_server(server)) return *running;
  std::lock_guard start(server.start_mutex);
  // A start that this call waited for may have left a server running.
  if (auto running = running_server(server)) return *running;
  if (is_closed(server)) return fail(AppError::msg(std::string(kQuitting)));

  if (!server.models || !models::model_is_ready(*server.models, models::kJudgeModelId))
    return fail(AppError::msg("The judge model isn't downloaded yet"));
  if (!server.program)
    return fail(AppError::msg("The photo judge is missing from this install (llama-server). Reinstall Tarnwick."));
  const fs::path folder = models::model_folder(*server.models, models::kJudgeModelId);
  StartFiles files{folder / kModelFile, folder / kProjectorFile, {}};
  for (const auto& file : {files.model, files.projector}) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      models::mark_model_damaged(*server.models, models::kJudgeModelId);
      return fail(AppError::msg("The judge model is incomplete; it will be downloaded again"));
    }
  }
  auto confirmed = confirm_judge_files(server, folder);
  if (!confirmed) return fail(confirmed.error());
  files.verified = std::move(*confirmed);

  // Under the start lock: asked once, before the first start, and never while one loads.
  if (!server.devices_asked) {
    const bool none = lists_a_gpu(*server.program) == std::optional<bool>(false);
    if (none) fmt::print(stderr, "llama: llama-server lists no graphics device; the judge runs on the processor\n");
    std::lock_guard lock(server.child_mutex);
    server.devices_asked = true;
    server.no_gpu = none;
  }

  bool on_cpu;
  std::uint64_t stops_seen;
  {
    std::lock_guard lock(server.child_mutex);
    if (server.closed) return fail(AppError::msg(std::string(kQuitting)));
    on_cpu = server.on_cpu;
    stops_seen = server.stops;
  }
  auto started = start_on(server, files, on_cpu, stops_seen);
  if (started) return *started;
  const Failure kind = started.error().kind;
  if (kind == Failure::NoPort || kind == Failure::Stopped) return fail(started.error().error);
  if (kind == Failure::Changed) return fail(changed_while_loading(server, folder));
  fmt::print(stderr, "llama: {} start failed: {}\n", on_cpu ? "CPU" : "GPU", started.error().error.text());
  if (on_cpu) return fail(started.error().error);

  {
    std::lock_guard lock(server.child_mutex);
    server.on_cpu = true;
  }
  fmt::print(stderr, "llama: falling back to CPU for the rest of this session\n");
  auto on_the_cpu = start_on(server, files, true, stops_seen);
  if (!on_the_cpu) {
    const Failure cpu_kind = on_the_cpu.error().kind;
    if (cpu_kind == Failure::Changed) return fail(changed_while_loading(server, folder));
    if (cpu_kind != Failure::NoPort && cpu_kind != Failure::Stopped)
      fmt::print(stderr, "llama: CPU start failed: {}\n", on_the_cpu.error().error.text());
    return fail(on_the_cpu.error().error);
  }
  return *on_the_cpu;
}

void stop_llama_server(LlamaServer& server) {
  std::optional<platform::ChildProcess> child;
  std::optional<platform::ChildProcess> loading;
  {
    std::lock_guard lock(server.child_mutex);
    ++server.stops;
    server.loading_stop.request_stop();
    child.swap(server.child);
    loading.swap(server.loading);
  }
  // A killed child is reaped at once: neither wait can hang.
  for (auto* process : {&child, &loading}) {
    if (!*process) continue;
    (*process)->kill();
    (void)(*process)->wait();
  }
}

void close_llama_server(LlamaServer& server) {
  {
    std::lock_guard lock(server.child_mutex);
    server.closed = true;
  }
  server.closing.request_stop();
  stop_llama_server(server);
  server.exchanges.close_all();
}

}  // namespace tarnwick
