// The judge server's process against the llama-server stand-in: start, readiness, reuse,
// replacement, the CPU fallback, stops while loading, and where the program is found.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "llama/llama_server.h"
#include "media/image_codecs.h"
#include "testing/settles.h"
#include "testing/temp_dir.h"
#include "util/json.h"
#include "util/text.h"
#include "testing/files.h"
#include "testing/scoped_environment.h"

namespace tarnwick {
namespace {

using tarnwick::testing::read_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tarnwick::testing::TempDir;

// Moves the fake clock one second each time the readiness wait sleeps on it. The stand-in starts
// in real time, so each step leaves it a moment: two minutes of fake time are many real seconds.
class ClockDriver {
 public:
  explicit ClockDriver(FakeClock& clock, std::chrono::milliseconds pace = 50ms)
      : thread_([&clock, pace](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (!clock.wait_for_waiters(1, 20ms)) continue;
            std::this_thread::sleep_for(pace);
            clock.advance(1s);
          }
        }) {}

 private:
  std::jthread thread_;
};

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class LlamaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = models::new_models_state(dir_ / "models");
    models::set_model_state(*models_, models::kJudgeModelId, models::Ready{});
    const fs::path folder = models::model_folder(*models_, models::kJudgeModelId);
    fs::create_directories(folder);
    std::ofstream(folder / "gemma-4-e4b-it-q4_0.gguf") << "model";
    std::ofstream(folder / "mmproj-gemma-4-e4b-it-bf16.gguf") << "projector";
    // The catalogue names the two files with their digests: a start checks the files against it.
    models::ModelSpec judge{std::string(models::kJudgeModelId), {}, ""};
    for (const char* name : {"gemma-4-e4b-it-q4_0.gguf", "mmproj-gemma-4-e4b-it-bf16.gguf"}) {
      judge.files.push_back({name, models::sha256_file_hex(folder / name).value(), {}, fs::file_size(folder / name)});
    }
    models_->catalogue = {judge};
    server_.program = write_program("");
    server_.models = models_;
    server_.clock = &clock_;
    server_.last_use = clock_.steady_now();
  }

  void TearDown() override { stop_llama_server(server_); }

  // A program that notes its arguments, runs `setup` (shell lines that script the stand-in) and
  // becomes the stand-in. Asked for its devices, it lists `devices` (";" between them) and notes
  // and runs nothing else: a graphics card unless a test says otherwise.
  fs::path write_program(const std::string& setup,
                         const std::string& devices = "CUDA0: Stand-in GPU (8192 MiB, 8000 MiB free)") {
    const fs::path program = dir_ / "llama-server";
    std::ofstream(program) << "#!/bin/sh\nif [ \"$1\" = --list-devices ]; then LLAMA_STANDIN_DEVICES='" << devices
                           << "' exec '" << TARNWICK_LLAMA_STANDIN << "' \"$@\"; fi\n"
                           << "echo \"$@\" >> '" << args_file().string() << "'\n"
                           << setup << "\nexec '" << TARNWICK_LLAMA_STANDIN << "' \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  fs::path args_file() const { return dir_ / "args.txt"; }
  // Waits, in real time, until the program has noted the arguments of `starts` starts. Killed
  // before its first line has run, a program notes nothing: a test that stops a start it has
  // just made waits here first. False if the notes did not come within kHang.
  bool wait_for_noted_starts(std::size_t starts) const {
    const auto limit = std::chrono::steady_clock::now() + tarnwick::testing::kHang;
    while (std::chrono::steady_clock::now() < limit) {
      const std::string noted = fs::exists(args_file()) ? read_text(args_file()) : std::string();
      // Whole lines only: the note may be caught half written.
      if (static_cast<std::size_t>(std::count(noted.begin(), noted.end(), '\n')) >= starts) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The "-ngl" value of every start, in order.
  std::vector<std::string> gpu_layers_of_starts() const {
    std::vector<std::string> layers;
    std::ifstream in(args_file());
    for (std::string line; std::getline(in, line);) layers.push_back(line.substr(line.rfind(' ') + 1));
    return layers;
  }

  pid_t running_pid() {
    std::lock_guard lock(server_.child_mutex);
    return server_.child ? server_.child->pid() : -1;
  }
  pid_t loading_pid() {
    std::lock_guard lock(server_.child_mutex);
    return server_.loading ? server_.loading->pid() : -1;
  }
  bool on_cpu() {
    std::lock_guard lock(server_.child_mutex);
    return server_.on_cpu;
  }

  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<models::ModelsState> models_;
  LlamaServer server_;
};

std::string data_url_of(std::uint8_t grey) {
  Image image{.width = 32, .height = 24, .channels = 3, .pixels = std::vector<std::uint8_t>(32 * 24 * 3, grey)};
  auto jpeg = encode_jpeg(image, 88);
  EXPECT_TRUE(jpeg.has_value());
  return "data:image/jpeg;base64," + base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
}

std::string chat_body(const std::string& data_url) {
  return R"({"messages":[{"content":[{"image_url":{"url":")" + data_url +
         R"("},"type":"image_url"},{"text":"Judge it.","type":"text"}],"role":"user"}]})";
}

TEST_F(LlamaServerTest, StartsWaitsThroughLoadingJudgesAndIsReused) {
  server_.program = write_program("export LLAMA_STANDIN_HEALTH=503,503,200\nexport LLAMA_STANDIN_REQUEST_LOG='" +
                                  (dir_ / "requests.jsonl").string() + "'");
  ClockDriver driver(clock_);
  const auto before = clock_.steady_now();
  auto port = ensure_llama_server(server_);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(server_.port, port->port);
  EXPECT_TRUE(server_.judge_on_gpu->load());
  EXPECT_EQ(gpu_layers_of_starts(), std::vector<std::string>{"99"});
  const auto started = llama_last_use(server_);
  EXPECT_GE(started - before, 2s) << "two health answers of 503 mean two pauses";

  // The server's verdict follows the photo it gets.
  const std::string bright = chat_body(data_url_of(230));
  auto answer = llama_http_request(*port, "POST", "/v1/chat/completions", bright, 300);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  ASSERT_EQ(answer->status, 200);
  auto verdict = Json::parse(Json::parse(answer->body)["choices"][0]["message"]["content"].get<std::string>());
  EXPECT_EQ(verdict["keep"], 9);
  EXPECT_EQ(verdict["moment"], "couple portrait");
  EXPECT_EQ(verdict["people"], 2);
  auto dark = llama_http_request(*port, "POST", "/v1/chat/completions", chat_body(data_url_of(20)), 300);
  ASSERT_TRUE(dark.has_value()) << dark.error().text();
  auto dark_verdict = Json::parse(Json::parse(dark->body)["choices"][0]["message"]["content"].get<std::string>());
  EXPECT_EQ(dark_verdict["keep"], 2);
  EXPECT_EQ(dark_verdict["issues"], Json::array({"underexposed"}));

  // The stand-in saw the chat body exactly as sent.
  std::ifstream log(dir_ / "requests.jsonl");
  std::vector<Json> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(Json::parse(line));
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0]["target"], "/health");
  EXPECT_EQ(requests[requests.size() - 2]["body"], bright);

  // A running server is handed out again without moving the last use.
  const pid_t pid = running_pid();
  clock_.advance(1min);
  auto again = ensure_llama_server(server_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *port);
  EXPECT_EQ(running_pid(), pid);
  EXPECT_EQ(llama_last_use(server_), started);
  EXPECT_EQ(gpu_layers_of_starts().size(), 1u);
}

// The stand-in's scripted chat answers, as the photo judge's tests use them.
TEST_F(LlamaServerTest, TheStandInAnswersAsScripted) {
  std::ofstream(dir_ / "verdict.txt") << "Here it is: {\"moment\":\"kiss\",\"keep\":8}";
  std::ofstream(dir_ / "verdicts.json") << R"({"32x24": {"moment": "rings", "keep": 7}})";
  struct Case {
    std::string setup;
    std::uint16_t status;  // 0: the exchange fails with `expected`
    std::string expected;  // the message content, else the whole body
  };
  const std::vector<Case> cases = {
      {"export LLAMA_STANDIN_CHUNKED=1", 200,
       R"({"moment":"couple portrait","people":2,"keep":9,"issues":[],"why":"A bright, well-exposed portrait of the couple."})"},
      {"export LLAMA_STANDIN_VERDICT_FILE='" + (dir_ / "verdict.txt").string() + "'", 200,
       R"(Here it is: {"moment":"kiss","keep":8})"},
      {"export LLAMA_STANDIN_VERDICTS='" + (dir_ / "verdicts.json").string() + "'", 200, R"({"moment":"rings","keep":7})"},
      {"export LLAMA_STANDIN_STATUS=500", 500,
       R"({"error":{"code":500,"message":"the stand-in was told to fail","type":"server_error"}})"},
      {"export LLAMA_STANDIN_MALFORMED=head", 0, "llama-server sent a malformed answer"},
      {"export LLAMA_STANDIN_MALFORMED=status", 0, "llama-server sent no HTTP status"},
      {"export LLAMA_STANDIN_MALFORMED=body", 200, "this is not JSON"},
      {"export LLAMA_STANDIN_MALFORMED=message", 200, R"({"choices":[]})"},
      {"export LLAMA_STANDIN_MALFORMED=content", 200, "I can't judge this photo."},
  };
  ClockDriver driver(clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    server_.program = write_program(c.setup);
    auto port = ensure_llama_server(server_);
    ASSERT_TRUE(port.has_value()) << port.error().text();
    auto answer = llama_http_request(*port, "POST", "/v1/chat/completions", chat_body(data_url_of(230)), 300);
    if (c.status == 0) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().text(), c.expected);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      EXPECT_EQ(answer->status, c.status);
      const Json body = Json::parse(answer->body, nullptr, false);
      const bool completion = body.is_object() && body.contains("choices") && !body["choices"].empty();
      EXPECT_EQ(completion ? body["choices"][0]["message"]["content"].get<std::string>() : answer->body, c.expected);
    }
    stop_llama_server(server_);
  }

  // A slow answer runs into the reader's time limit.
  server_.program = write_program("export LLAMA_STANDIN_SLOW_SECONDS=3");
  auto port = ensure_llama_server(server_);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  auto late = llama_http_request(*port, "POST", "/v1/chat/completions", chat_body(data_url_of(230)), 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "llama-server didn't finish its answer: Connection timed out");
}

// The NUL-separated entries of a /proc file (a process's environment or command line).
std::vector<std::string> proc_entries(pid_t pid, const char* what) {
  const std::string text = read_text(fs::path("/proc") / std::to_string(pid) / what);
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    entries.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return entries;
}

// The server gets no secret of the application's, only its own key, and only through its
// environment; a request without that key is refused, and every start makes a new one.
TEST_F(LlamaServerTest, TheServerGetsItsOwnKeyAndNothingElseSecret) {
  tarnwick::testing::ScopedEnvironment env;
  env.set("TARNWICK_BOX_CLIENT_SECRET", "box-secret-1b7f");
  env.set("TARNWICK_GDRIVE_CLIENT_SECRET", "gdrive-secret-c3d2");
  env.set("GGML_VK_VISIBLE_DEVICES", "1");
  env.unset("LLAMA_API_KEY");
  ClockDriver driver(clock_);
  auto first = ensure_llama_server(server_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->key.size(), 64u);

  const auto environment = proc_entries(running_pid(), "environ");
  for (const auto& entry : environment) {
    EXPECT_FALSE(entry.starts_with("TARNWICK_")) << entry;
    EXPECT_THAT(entry, Not(HasSubstr("box-secret-1b7f")));
    EXPECT_THAT(entry, Not(HasSubstr("gdrive-secret-c3d2")));
  }
  EXPECT_THAT(environment, ::testing::Contains("LLAMA_API_KEY=" + first->key));
  EXPECT_THAT(environment, ::testing::Contains("GGML_VK_VISIBLE_DEVICES=1"));
  EXPECT_THAT(environment, ::testing::Contains(::testing::StartsWith("PATH=")));
  for (const auto& argument : proc_entries(running_pid(), "cmdline")) EXPECT_THAT(argument, Not(HasSubstr(first->key)));

  const std::string body = chat_body(data_url_of(230));
  const LlamaEndpoint wrong_key{first->port, std::string(first->key.size(), '0')};
  for (const LlamaEndpoint& refused : {LlamaEndpoint{first->port, ""}, wrong_key}) {
    auto answer = llama_http_request(refused, "POST", "/v1/chat/completions", body, 300);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status, 401) << "the server answered a request without its key";
  }
  auto answer = llama_http_request(*first, "POST", "/v1/chat/completions", body, 300);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 200) << answer->body;

  stop_llama_server(server_);
  auto second = ensure_llama_server(server_);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_NE(second->key, first->key);
  auto old_key = llama_http_request({second->port, first->key}, "POST", "/v1/chat/completions", body, 300);
  ASSERT_TRUE(old_key.has_value()) << old_key.error().text();
  EXPECT_EQ(old_key->status, 401);
}

TEST_F(LlamaServerTest, ADeadServerIsReplaced) {
  ClockDriver driver(clock_);
  auto first = ensure_llama_server(server_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const pid_t dead = running_pid();
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, dead, &info, WEXITED | WNOWAIT), 0);  // dead, not yet reaped

  auto second = ensure_llama_server(server_);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_NE(running_pid(), dead);
  EXPECT_EQ(server_.port, second->port);
  auto health = llama_http_request(*second, "GET", "/health", std::nullopt, 3);
  ASSERT_TRUE(health.has_value()) << health.error().text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(::waitpid(dead, nullptr, WNOHANG), -1) << "the dead server was reaped";
}

TEST_F(LlamaServerTest, ChecksBeforeAnyStart) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string sentence;
    bool marked_damaged;
  };
  const fs::path folder = models::model_folder(*models_, models::kJudgeModelId);
  const std::vector<Case> cases = {
      {"model not ready", [this] { models::set_model_state(*models_, models::kJudgeModelId, models::Downloading{}); },
       "The judge model isn't downloaded yet", false},
      {"program missing", [this] { server_.program.reset(); },
       "The photo judge is missing from this install (llama-server). Reinstall Tarnwick.", false},
      {"projector missing", [&] { fs::remove(folder / "mmproj-gemma-4-e4b-it-bf16.gguf"); },
       "The judge model is incomplete; it will be downloaded again", true},
      {"model is a folder",
       [&] {
         fs::remove(folder / "gemma-4-e4b-it-q4_0.gguf");
         fs::create_directory(folder / "gemma-4-e4b-it-q4_0.gguf");
       },
       "The judge model is incomplete; it will be downloaded again", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto port = ensure_llama_server(server_);
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().text(), c.sentence);
    EXPECT_FALSE(fs::exists(args_file())) << "no process was started";
    EXPECT_EQ(models::take_dirty(*models_, models::kJudgeModelId), c.marked_damaged);
    if (c.marked_damaged) {
      EXPECT_EQ(models::model_state(*models_, models::kJudgeModelId), models::ModelState(models::NotDownloaded{}));
    }
    fs::remove_all(folder);
  }
}

// Every failed start on the GPU moves the judge to the CPU for the rest of the session: the
// reason is written, then the fallback, then the CPU's own failure when it fails too.
TEST_F(LlamaServerTest, EveryFailedGpuStartFallsBackToTheCpuForTheRestOfTheSession) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string gpu_failure;            // the "GPU start failed" text
    std::optional<std::string> result;  // the CPU's failure, or nothing when it runs there
  };
  const std::vector<Case> cases = {
      {"cannot run", [this] { fs::permissions(*server_.program, fs::perms::owner_read | fs::perms::owner_write); },
       "llama-server couldn't start: Permission denied", "llama-server couldn't start: Permission denied"},
      {"ends on the GPU only", [this] { server_.program = write_program("export LLAMA_STANDIN_FAIL_ON_GPU=1"); },
       "llama-server stopped while loading (exit code: 1)", std::nullopt},
      {"ends with a code on both",
       [this] { server_.program = write_program("export LLAMA_STANDIN_EXIT_WHILE_LOADING='3'"); },
       "llama-server stopped while loading (exit code: 3)", "llama-server stopped while loading (exit code: 3)"},
      {"ends by a signal on both",
       [this] { server_.program = write_program("export LLAMA_STANDIN_EXIT_WHILE_LOADING='signal 9'"); },
       "llama-server stopped while loading (signal 9)", "llama-server stopped while loading (signal 9)"},
      {"never ready on the GPU",
       [this] { server_.program = write_program("case \"$*\" in *'-ngl 99'*) export LLAMA_STANDIN_HEALTH=503;; esac"); },
       "llama-server didn't finish loading within two minutes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    {
      std::lock_guard lock(server_.child_mutex);
      server_.on_cpu = false;
    }
    fs::remove(args_file());
    c.arrange();
    ClockDriver driver(clock_, 20ms);
    ::testing::internal::CaptureStderr();
    auto port = ensure_llama_server(server_);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "llama: GPU start failed: " + c.gpu_failure + "\n"), 1) << log;
    EXPECT_EQ(count_of(log, "llama: falling back to CPU for the rest of this session\n"), 1) << log;
    EXPECT_TRUE(on_cpu());
    if (c.result) {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error().text(), *c.result);
      EXPECT_EQ(count_of(log, "llama: CPU start failed: " + *c.result + "\n"), 1) << log;
      EXPECT_EQ(running_pid(), -1);
      EXPECT_EQ(loading_pid(), -1);
      continue;
    }
    ASSERT_TRUE(port.has_value()) << port.error().text();
    EXPECT_EQ(gpu_layers_of_starts(), (std::vector<std::string>{"99", "0"}));
    EXPECT_FALSE(server_.judge_on_gpu->load());

    // Handed out again, the server still runs on the CPU, and says so.
    auto reused = ensure_llama_server(server_);
    ASSERT_TRUE(reused.has_value()) << reused.error().text();
    EXPECT_EQ(*reused, *port);
    EXPECT_FALSE(server_.judge_on_gpu->load()) << "a reused server on the CPU is reported on the GPU";

    // After an idle stop the next start goes straight to the CPU.
    stop_llama_server(server_);
    ::testing::internal::CaptureStderr();
    auto again = ensure_llama_server(server_);
    log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(gpu_layers_of_starts(), (std::vector<std::string>{"99", "0", "0"}));
    EXPECT_FALSE(server_.judge_on_gpu->load());
    EXPECT_THAT(log, Not(HasSubstr("start failed")));
    EXPECT_THAT(log, Not(HasSubstr("falling back")));
  }
}

// A start runs only the model files the keeper verified. A file replaced since (at the same size
// and with its old modification time) is checked again first: the same bytes start, others are
// removed and the model goes back to its keeper.
TEST_F(LlamaServerTest, AModelFileReplacedSinceItWasVerifiedIsCheckedAgainBeforeAStart) {
  const fs::path projector = models::model_folder(*models_, models::kJudgeModelId) / "mmproj-gemma-4-e4b-it-bf16.gguf";
  struct Case {
    std::string name;
    std::string bytes;  // the replacement, of the same size
    bool starts;
  };
  const std::vector<Case> cases = {
      {"the same bytes", "projector", true},
      {"other bytes", "PROJECTOR", false},
  };
  ClockDriver driver(clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fs::remove(args_file());
    ASSERT_TRUE(ensure_llama_server(server_).has_value()) << "the first start checks the files";
    stop_llama_server(server_);

    // Swapped in by a rename, with the old file's modification time.
    const auto time = fs::last_write_time(projector);
    std::ofstream(dir_ / "swap", std::ios::binary) << c.bytes;
    fs::last_write_time(dir_ / "swap", time);
    fs::rename(dir_ / "swap", projector);

    auto port = ensure_llama_server(server_);
    if (c.starts) {
      ASSERT_TRUE(port.has_value()) << port.error().text();
      EXPECT_EQ(gpu_layers_of_starts().size(), 2u);
      EXPECT_FALSE(models::take_dirty(*models_, models::kJudgeModelId));
      continue;
    }
    ASSERT_FALSE(port.has_value()) << "a server was started on a file that was never verified";
    EXPECT_EQ(port.error().text(), "The judge model is incomplete; it will be downloaded again");
    EXPECT_EQ(gpu_layers_of_starts().size(), 1u) << "no process was started";
    EXPECT_FALSE(fs::exists(projector)) << "the damaged file was removed";
    EXPECT_TRUE(models::take_dirty(*models_, models::kJudgeModelId));
    EXPECT_EQ(models::model_state(*models_, models::kJudgeModelId), models::ModelState(models::NotDownloaded{}));
  }
}

// Writes `bytes` over the start of the file where it lies (the same inode and size), once the
// kernel's clock for change times, which moves in ticks of a few milliseconds, has passed the
// file's last change: a rewrite within the same tick would leave no trace in its metadata.
void rewrite_in_place(const fs::path& file, const std::string& bytes) {
  const models::FileFingerprint before = models::file_fingerprint(file).value();
  const fs::path probe = file.parent_path() / ".tick";
  for (;;) {
    std::ofstream(probe) << "tick";
    if (models::file_fingerprint(probe).value().changed_ns > before.changed_ns) break;
  }
  fs::remove(probe);
  std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).write(bytes.data(), bytes.size());
  const models::FileFingerprint after = models::file_fingerprint(file).value();
  ASSERT_EQ(after.inode, before.inode);
  ASSERT_EQ(after.size, before.size);
}

// A running server maps the model's files, so a file rewritten in place under it is read by it:
// such a server is stopped rather than used again, and the next start checks the files first.
TEST_F(LlamaServerTest, AServerWhoseModelFilesWereRewrittenIsStoppedNotReused) {
  const fs::path projector = models::model_folder(*models_, models::kJudgeModelId) / "mmproj-gemma-4-e4b-it-bf16.gguf";
  struct Case {
    std::string name;
    std::string bytes;  // written over the projector, of its size
    bool starts_again;
  };
  const std::vector<Case> cases = {
      {"other bytes", "PROJECTOR", false},
      {"the same bytes", "projector", true},
  };
  ClockDriver driver(clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fs::remove(args_file());
    auto first = ensure_llama_server(server_);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    const pid_t pid = running_pid();
    rewrite_in_place(projector, c.bytes);

    ::testing::internal::CaptureStderr();
    auto next = ensure_llama_server(server_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::kill(pid, 0), -1) << "the server that read the rewritten file still runs";
    EXPECT_EQ(count_of(log, "llama: the judge model's files changed since the server started; stopping it\n"), 1)
        << log;
    if (c.starts_again) {
      ASSERT_TRUE(next.has_value()) << next.error().text();
      EXPECT_NE(running_pid(), pid);
      EXPECT_NE(next->key, first->key);
      EXPECT_EQ(gpu_layers_of_starts(), (std::vector<std::string>{"99", "99"}));
      EXPECT_EQ(ensure_llama_server(server_), next) << "the new server is reused while its files stay";
      EXPECT_FALSE(models::take_dirty(*models_, models::kJudgeModelId));
      continue;
    }
    ASSERT_FALSE(next.has_value()) << "a server was used on bytes that were never verified";
    EXPECT_EQ(next.error().text(), "The judge model is incomplete; it will be downloaded again");
    EXPECT_EQ(running_pid(), -1);
    EXPECT_EQ(gpu_layers_of_starts().size(), 1u);
    EXPECT_FALSE(fs::exists(projector)) << "the damaged file was removed";
    EXPECT_TRUE(models::take_dirty(*models_, models::kJudgeModelId));
  }
}

// The server opens the files by path after they were checked: a file replaced in that moment (at
// its size and with its modification time) is not what was checked, and that server is not used.
TEST_F(LlamaServerTest, AModelFileReplacedWhileTheServerLoadsIsNotUsed) {
  const fs::path projector = models::model_folder(*models_, models::kJudgeModelId) / "mmproj-gemma-4-e4b-it-bf16.gguf";
  struct Case {
    std::string name;
    std::string bytes;  // the replacement, of the projector's size
    std::string sentence;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"other bytes", "PROJECTOR", "The judge model is incomplete; it will be downloaded again", true},
      {"the same bytes", "projector", "The judge model's files changed while llama-server was loading them", false},
  };
  ClockDriver driver(clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fs::remove(args_file());
    const fs::path done = dir_ / "replaced";
    fs::remove(done);
    // The program swaps the file in by a rename on its first start, before the stand-in loads it.
    server_.program = write_program("if [ ! -e '" + done.string() + "' ]; then\n"
                                    "  printf '%s' '" + c.bytes + "' > '" + (dir_ / "swap").string() + "'\n"
                                    "  touch -r '" + projector.string() + "' '" + (dir_ / "swap").string() + "'\n"
                                    "  mv '" + (dir_ / "swap").string() + "' '" + projector.string() + "'\n"
                                    "  : > '" + done.string() + "'\n"
                                    "fi");
    auto port = ensure_llama_server(server_);
    ASSERT_FALSE(port.has_value()) << "a server was used on a file replaced after its check";
    EXPECT_EQ(port.error().text(), c.sentence);
    EXPECT_EQ(running_pid(), -1);
    EXPECT_EQ(loading_pid(), -1);
    EXPECT_FALSE(on_cpu()) << "changed files say nothing about the GPU";
    EXPECT_EQ(gpu_layers_of_starts(), std::vector<std::string>{"99"});
    EXPECT_EQ(models::take_dirty(*models_, models::kJudgeModelId), c.damaged);
    if (c.damaged) {
      EXPECT_FALSE(fs::exists(projector)) << "the damaged file was removed";
      continue;
    }
    auto again = ensure_llama_server(server_);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(gpu_layers_of_starts(), (std::vector<std::string>{"99", "99"}));
  }
}

// Quitting ends the server and the exchange waiting on it at once, and nothing starts again.
TEST_F(LlamaServerTest, QuittingEndsTheServerAndItsExchangeAtOnce) {
  server_.program = write_program("export LLAMA_STANDIN_SLOW_SECONDS=600\nexport LLAMA_STANDIN_REQUEST_LOG='" +
                                  (dir_ / "requests.jsonl").string() + "'");
  ClockDriver driver(clock_);
  auto port = ensure_llama_server(server_);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  auto exchange = std::async(std::launch::async, [&] {
    return llama_http_request(*port, "POST", "/v1/chat/completions", chat_body(data_url_of(230)), 300,
                              &server_.exchanges);
  });
  // The server has the question.
  for (auto waited = 0ms; waited < tarnwick::testing::kHang; waited += 5ms) {
    if (read_text(dir_ / "requests.jsonl").find("/v1/chat/completions") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(read_text(dir_ / "requests.jsonl").find("/v1/chat/completions"), std::string::npos);

  close_llama_server(server_);
  ASSERT_EQ(exchange.wait_for(tarnwick::testing::kHang), std::future_status::ready) << "the exchange waits on";
  EXPECT_FALSE(exchange.get().has_value());
  EXPECT_EQ(running_pid(), -1);
  auto after = ensure_llama_server(server_);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "The photo judge has stopped because Tarnwick is quitting");
  EXPECT_EQ(gpu_layers_of_starts().size(), 1u) << "nothing started after the quit";
}

TEST_F(LlamaServerTest, NotReadyWithinTwoMinutesOnEitherDeviceFails) {
  server_.program = write_program("export LLAMA_STANDIN_HEALTH=503");
  ClockDriver driver(clock_, 0ms);
  const auto before = clock_.steady_now();
  auto port = ensure_llama_server(server_);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().text(), "llama-server didn't finish loading within two minutes");
  EXPECT_GE(clock_.steady_now() - before, 240s);
  EXPECT_EQ(running_pid(), -1);
  EXPECT_EQ(loading_pid(), -1);
}

// A computer without a graphics card runs the GPU start on the processor without a word: the
// program's own list of devices tells, and the judge is not said to be on a graphics card.
TEST_F(LlamaServerTest, AProgramThatListsNoGraphicsDeviceIsReportedOnTheProcessor) {
  server_.program = write_program("", "");
  ClockDriver driver(clock_);
  auto port = ensure_llama_server(server_);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(gpu_layers_of_starts(), std::vector<std::string>{"99"}) << "the start itself is as on a GPU";
  EXPECT_FALSE(on_cpu()) << "no start failed, so there is no fallback";
  EXPECT_FALSE(server_.judge_on_gpu->load());
  auto reused = ensure_llama_server(server_);
  ASSERT_TRUE(reused.has_value()) << reused.error().text();
  EXPECT_FALSE(server_.judge_on_gpu->load()) << "a reused server is reported on the GPU";
}

TEST(DeviceList, NamesAGraphicsDeviceOnlyWhenTheListHoldsOne) {
  const std::pair<std::string_view, std::optional<bool>> cases[] = {
      {"Available devices:\n  CUDA0: NVIDIA GeForce RTX 4070 (12281 MiB, 11500 MiB free)\n", true},
      {"ggml_vulkan: Found 1 Vulkan devices:\nAvailable devices:\r\n  Vulkan0: AMD Radeon 780M (16384 MiB, 15950 MiB free)\r\n",
       true},
      {"Available devices:\n", false},
      {"Available devices:\n  (none)\n", false},
      {"error: invalid argument: --list-devices\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [listing, gpu] : cases) EXPECT_EQ(gpu_in_device_list(listing), gpu) << listing;
}

TEST_F(LlamaServerTest, APortTakenByAnotherProgramIsRetriedOnTheSameDevice) {
  // On its first start the program lets a squatter take the server's port before the stand-in
  // binds it; the squatter writes its pid so the test can end it.
  const fs::path squatter = dir_ / "squatter.pid";
  server_.program = write_program(
      "if [ ! -e '" + squatter.string() + "' ]; then\n"
      "  port=; prev=; for a in \"$@\"; do [ \"$prev\" = --port ] && port=$a; prev=$a; done\n"
      "  python3 -c 'import os,socket,sys,time\n"
      "s=socket.socket(); s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen(1)\n"
      "open(sys.argv[2] + \".tmp\", \"w\").write(str(os.getpid())); os.rename(sys.argv[2] + \".tmp\", sys.argv[2])\n"
      "time.sleep(60)' \"$port\" '" + squatter.string() + "' &\n"
      "  while [ ! -e '" + squatter.string() + "' ]; do sleep 0.01; done\n"
      "fi");
  ClockDriver driver(clock_);
  ::testing::internal::CaptureStderr();
  auto port = ensure_llama_server(server_);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const pid_t squatter_pid = std::stoi(read_text(squatter));
  ::kill(squatter_pid, SIGKILL);
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(gpu_layers_of_starts(), (std::vector<std::string>{"99", "99"}));
  EXPECT_EQ(count_of(log, "its port was taken, trying another"), 1) << log;
  EXPECT_FALSE(on_cpu());
  EXPECT_TRUE(server_.judge_on_gpu->load());
}

TEST_F(LlamaServerTest, AStopWhileLoadingEndsTheServerAtOnce) {
  server_.program = write_program("export LLAMA_STANDIN_HEALTH=503");
  // No clock driver: the start waits in its pause between health checks until the stop.
  auto start = std::async(std::launch::async, [this] { return ensure_llama_server(server_); });
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  const pid_t pid = loading_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for_noted_starts(1)) << "the program never noted its start";

  ::testing::internal::CaptureStderr();
  auto stop = std::async(std::launch::async, [this] { stop_llama_server(server_); });
  const bool stopped = stop.wait_for(30s) == std::future_status::ready;
  const bool start_ended = start.wait_for(30s) == std::future_status::ready;
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped) << "the stop waited for the load";
  ASSERT_TRUE(start_ended);
  auto port = start.get();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().text(), "llama-server was stopped while loading");
  const int probed = ::kill(pid, 0);
  const int probe_error = errno;
  EXPECT_EQ(probed, -1);
  EXPECT_EQ(probe_error, ESRCH) << "the server is gone and reaped";
  EXPECT_EQ(running_pid(), -1);
  EXPECT_EQ(loading_pid(), -1);
  EXPECT_EQ(gpu_layers_of_starts(), std::vector<std::string>{"99"}) << "no fallback after a stop";
  // A fallback's own start may be ended before it notes anything; the log shows it was tried.
  EXPECT_THAT(log, Not(HasSubstr("start failed"))) << log;
}

TEST(LlamaLog, ForwardsEveryLineToTheEndOfTheStream) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // A line of bytes that are not UTF-8 does not end the forwarding: the server would block on a
  // full pipe.
  const std::string output = "loading\r\nbad \xff line\n\nlast without end";
  ASSERT_EQ(::write(ends[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(ends[1]);
  ::testing::internal::CaptureStderr();
  forward_llama_log(ends[0]);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "llama: loading\nllama: bad \xEF\xBF\xBD line\nllama: \nllama: last without end\n");
}

TEST(LocateLlamaServer, LooksInTheInstallFoldersThenOnPath) {
  TempDir dir;
  const fs::path exe = dir / "app" / "bin";
  const fs::path resources = dir / "res";
  auto put = [](const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "llama-server") << "#!/bin/sh\n";
    fs::permissions(folder / "llama-server", fs::perms::owner_all);
    return folder / "llama-server";
  };
  const char* saved_path = std::getenv("PATH");
  const std::string old_path = saved_path ? saved_path : "";
  // A PATH with an empty entry, a plain file that cannot run, and then the program.
  const fs::path not_runnable = dir / "path1";
  fs::create_directories(not_runnable);
  std::ofstream(not_runnable / "llama-server") << "text";
  const fs::path on_path = put(dir / "path2");
  ::setenv("PATH", (":" + not_runnable.string() + ":" + on_path.parent_path().string()).c_str(), 1);

  FakeClock clock;
  EXPECT_EQ(locate_llama_server(exe, resources, clock)->program, on_path);
  EXPECT_EQ(locate_llama_server(std::nullopt, std::nullopt, clock)->program, on_path);
  // Each folder in turn, the last first, so every one is seen to win over the ones after it.
  for (const fs::path& folder : {dir / "app" / "Resources", dir / "app" / "Resources" / "llama", resources,
                                 resources / "llama", exe}) {
    const fs::path program = put(folder);
    EXPECT_EQ(locate_llama_server(exe, resources, clock)->program, program);
  }
  // A folder of that name is not the program.
  fs::remove(exe / "llama-server");
  fs::create_directory(exe / "llama-server");
  EXPECT_EQ(locate_llama_server(exe, resources, clock)->program, resources / "llama" / "llama-server");

  ::setenv("PATH", not_runnable.string().c_str(), 1);
  EXPECT_EQ(locate_llama_server(std::nullopt, std::nullopt, clock)->program, std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tarnwick
