// The handle of the local judge server, a `llama-server` child process that the photo judge
// starts on demand and that must never outlive the application.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/registry.h"
#include "platform/child_process.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/held_secrets.h"

namespace tarnwick {

// The exchanges in flight with the judge server, so that quitting ends them at once instead of
// leaving them to wait out their answer time.
class LlamaExchanges {
 public:
  // Records an open connection; false once closed (the exchange must not start).
  bool enter(int fd);
  void leave(int fd);
  // Shuts every recorded connection down, so that their reads end now, and refuses new ones.
  void close_all();

 private:
  std::mutex mutex_;
  std::vector<int> open_;
  bool closed_ = false;
};

// Where a running judge server answers, and the key it takes: the server refuses a request
// without it, so that no other program on this computer (nor a web page, through the browser)
// can use it. Made anew for every start and given to the server through its environment alone.
struct LlamaEndpoint {
  std::uint16_t port = 0;
  std::string key;
  bool operator==(const LlamaEndpoint&) const = default;
};

// The judge model's files and the fingerprints of the bytes verified in them, in the same order.
struct VerifiedJudgeFiles {
  std::vector<std::filesystem::path> paths;
  std::vector<models::FileFingerprint> prints;
};

struct LlamaServer {
  // The llama-server program, or nothing when no candidate folder holds one; the judge reports
  // the missing program when it is first needed.
  std::optional<std::filesystem::path> program;
  // The model registry: where the judge model's files lie, whether it is ready, and where a
  // damaged model is reported.
  std::shared_ptr<models::ModelsState> models;
  // Whether the server that was last handed out runs on the GPU; the cull view shows it.
  std::shared_ptr<std::atomic<bool>> judge_on_gpu = std::make_shared<std::atomic<bool>>(true);
  // Times the readiness wait, its sleeps and the idle instant.
  const Clock* clock = nullptr;

  // "llama start": one start at a time. Held across the readiness wait, so callers that arrive
  // during a start wait for it and then reuse the new server; stop never takes it.
  std::mutex start_mutex;

  std::mutex child_mutex;  // "llama server": guards the fields below up to `idle_mutex`
  std::optional<platform::ChildProcess> child;
  std::uint16_t port = 0;  // of the server last started; 0 before the first start
  std::string key;         // the running server's key
  // The key of the server last started, held for the masking: it opens the judge to whoever has
  // it. Each start's key replaces the one before.
  HeldSecret held_key;
  // The files the running server was started on. It opens them by path and maps them, so it
  // reads what they hold now: it holds the verified bytes only while each still has its print.
  VerifiedJudgeFiles files;
  std::uint64_t starts = 0;  // counts the servers recorded in `child`, to tell one from the next
  bool on_cpu = false;     // the GPU start failed in a way that says the GPU cannot serve
  // The program listed no graphics device: "-ngl 99" then runs quietly on the processor, and the
  // judge is not said to be on a graphics card. Asked once, before the first start.
  bool no_gpu = false;
  bool devices_asked = false;
  // The server still loading, so that a stop ends it at once; it moves to `child` when ready.
  std::optional<platform::ChildProcess> loading;
  // Requested by a stop, to wake the readiness wait; each start attempt puts a fresh one here.
  std::stop_source loading_stop;
  // How many stops there have been: a start that sees it move was stopped and records nothing.
  std::uint64_t stops = 0;
  // Set when the application quits: no server starts any more.
  bool closed = false;
  // Requested when the application quits; ends a check of the model's files.
  std::stop_source closing;
  LlamaExchanges exchanges;

  std::mutex idle_mutex;  // "llama idle": guards `last_use`
  Clock::SteadyTime last_use;
};

// Whether the device list that "llama-server --list-devices" prints ("Available devices:", then
// one indented line "NAME: DESCRIPTION (… MiB, … MiB free)" per device other than the processor)
// names a graphics device. Nothing when the text is no such list (a build without the option).
std::optional<bool> gpu_in_device_list(std::string_view listing);

// Looks for the llama-server program beside the executable, in the resource folder's "llama"
// folder, the resource folder, the "Resources" folders beside the executable's folder and then on
// PATH, and builds the handle with an empty child slot. Never fails.
std::shared_ptr<LlamaServer> locate_llama_server(const std::optional<std::filesystem::path>& exe_dir,
                                                 const std::optional<std::filesystem::path>& resource_dir,
                                                 const Clock& clock);

// The endpoint of a running server that has answered its health check, starting one when none
// runs. Blocks while the model loads (up to two minutes per attempt); callers that arrive
// meanwhile wait for that start and reuse its server. A server is handed out only while the
// model's files are still the bytes verified before it started, looked at once it has loaded and
// before every reuse: one whose files changed is stopped, and the next start checks them again.
// Fails with one sentence: the model not ready or incomplete, the program missing, the start
// failed, the model's files changed while it loaded, or a stop came while it loaded
// ("llama-server was stopped while loading").
Result<LlamaEndpoint> ensure_llama_server(LlamaServer& server);

// Ends the running server, or the one still loading, at once; an empty slot does nothing.
// Never waits for a load to finish. Called when the server has been idle.
void stop_llama_server(LlamaServer& server);

// What quitting does: ends the server and every exchange with it at once, stops a check of the
// model's files, and refuses every later start ("The photo judge has stopped because Tarnwick is
// quitting"). Safe to call more than once.
void close_llama_server(LlamaServer& server);

// Copies the server's output from `fd` to standard error, each line as "llama: " and the line
// (its carriage return dropped, invalid UTF-8 replaced), until the end of the stream, and closes
// `fd`. The "llama-log" thread of each started server runs it.
void forward_llama_log(int fd);

// The instant of the last start or finished exchange, and setting it to now.
Clock::SteadyTime llama_last_use(LlamaServer& server);
void touch_llama_server(LlamaServer& server);

// One finished exchange with the server: its status and its body as text (invalid UTF-8
// replaced).
struct LlamaResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Answers beyond this many bytes are refused: the server's answers are a few kilobytes.
inline constexpr std::size_t kLlamaAnswerLimit = 4 * 1024 * 1024;

// The body of a chunked answer, read leniently: decoding stops, keeping what it has, at the
// zero-size chunk, at a size line that is not hexadecimal or at a chunk that announces more bytes
// than remain. Never fails.
std::string dechunk_body(std::string_view chunked);

// One HTTP/1.1 request to 127.0.0.1 at the endpoint's port on a fresh connection, with the
// endpoint's key (when it has one) as the bearer of an Authorization header, read until the
// server closes it. Every status is a success here. `answer_seconds` bounds each read's wait for data; an answer
// beyond kLlamaAnswerLimit is refused. With `exchanges`, the connection is recorded there while
// it is open, so that closing them ends it. Safe from any number of threads.
Result<LlamaResponse> llama_http_request(const LlamaEndpoint& server, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, int answer_seconds,
                                         LlamaExchanges* exchanges = nullptr);

}  // namespace tarnwick
