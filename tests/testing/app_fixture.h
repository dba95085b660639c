// A real application state over temporary folders, and a way to call commands as a door would.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

// The application's folders under one test folder: its data, its cache, and the program's own
// folder (where an installation keeps its libraries).
inline AppFolders folders_in(const std::filesystem::path& root) {
  return {root / "data", root / "cache", root / "bin", root / "bin"};
}
inline AppFolders folders_in(const TempDir& dir) { return folders_in(dir.path()); }

// An application handle that keeps what is emitted.
class RecordingHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

struct CallResult {
  bool accepted = false;
  IpcAnswer answer;
  // The answer's value as the page reads it: the door's text of it, parsed (null for a failure,
  // or a text that does not parse, which then fails the test).
  Json value() const {
    if (!answer) return Json();
    auto parsed = parse_json_strict(to_json_text(*answer));
    EXPECT_TRUE(parsed) << "the answer's text does not parse: " << parsed.error().message;
    return parsed ? std::move(*parsed) : Json();
  }
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = folders_in(dir_);
    // Tests never touch the developer's keyring or open a browser.
    auto state = setup_app(folders_, blocking_, system_clock(),
                           {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
    ASSERT_TRUE(state) << state.error().text();
    state_ = *state;
  }

  // Sends a call with the JSON text as its payload and waits for the answer.
  CallResult call(const std::string& name, const std::string& payload = "{}") {
    std::promise<IpcAnswer> answered;
    auto future = answered.get_future();
    platform::IpcCall c{name, platform::payload_from_text(payload),
                        platform::Responder([&](IpcAnswer a) { answered.set_value(std::move(a)); })};
    CallResult result;
    result.accepted = dispatcher_.invoke(c, Supplied{state_.get(), &handle_});
    if (!result.accepted) {
      c.responder.release();
      return result;
    }
    result.answer = future.get();
    return result;
  }

  // Commands still running, then the state's own threads, end before the handle they emit into
  // and the folders they work in go away.
  void TearDown() override {
    commands_->shutdown();
    blocking_->shutdown();
    state_.reset();
  }

  TempDir dir_;
  AppFolders folders_;
  RecordingHandle handle_;
  std::shared_ptr<ThreadPool> commands_ = std::make_shared<ThreadPool>("test-commands", 2);
  std::shared_ptr<ThreadPool> blocking_ = std::make_shared<ThreadPool>("test-blocking", 2);
  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_{app_commands(), *commands_};
};

}  // namespace tarnwick::testing
