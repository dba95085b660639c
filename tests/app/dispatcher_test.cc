#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

using testing::AppFixture;

class DispatcherTest : public AppFixture {};

TEST_F(DispatcherTest, NamesMatchExactlyOrAreNotFound) {
  for (const char* name : {"App_info", "app_info ", " app_info", "app_inf", "app", "", "app_info2",
                           "reopen_browser_sign_in_x"}) {
    EXPECT_FALSE(call(name).accepted) << '"' << name << '"';
  }
  EXPECT_EQ(platform::not_found_text("App_info"), "Command App_info not found");
  auto ok = call("app_info");
  ASSERT_TRUE(ok.accepted);
  EXPECT_TRUE(ok.answer);
}

TEST_F(DispatcherTest, ArgumentFailuresNameKeyCommandAndCause) {
  struct Case {
    const char* command;
    std::string payload;
    const char* error;
  };
  const Case cases[] = {
      {"set_auto_update", "{}",
       "invalid args `enabled` for command `set_auto_update`: command set_auto_update missing required key enabled"},
      {"set_auto_update", R"({"Enabled": true})",
       "invalid args `enabled` for command `set_auto_update`: command set_auto_update missing required key enabled"},
      {"set_auto_update", R"({"enabled": "false"})",
       "invalid args `enabled` for command `set_auto_update`: invalid type: string \"false\", expected a boolean"},
      {"set_auto_update", R"({"enabled": null})",
       "invalid args `enabled` for command `set_auto_update`: invalid type: null, expected a boolean"},
      {"set_auto_update", R"({"enabled": true, "enabled": false})",
       "invalid args `enabled` for command `set_auto_update`: duplicate field `enabled`"},
      {"is_folder", R"({"path": 5})", "invalid args `path` for command `is_folder`: invalid type: integer `5`, expected a string"},
      {"is_folder", "[\"/tmp\"]",
       "invalid args `path` for command `is_folder`: command is_folder missing required key path"},
      {"set_people_settings", R"({"settings": {"detection": true}})",
       "invalid args `settings` for command `set_people_settings`: missing field `autoScan`"},
      {"set_people_settings", R"({"settings": {"autoScan": true}})",
       "invalid args `settings` for command `set_people_settings`: missing field `detection`"},
      {"set_people_settings", R"({"settings": {"detection": true, "detection": true, "autoScan": true}})",
       "invalid args `settings` for command `set_people_settings`: duplicate field `detection`"},
      {"set_people_settings", R"({"settings": {"detection": 1, "autoScan": true}})",
       "invalid args `settings` for command `set_people_settings`: invalid type: integer `1`, expected a boolean"},
      {"set_people_settings", R"({"settings": [true]})",
       "invalid args `settings` for command `set_people_settings`: invalid length 1, expected struct PeopleSettings "
       "with 2 elements"},
      {"set_people_settings", R"({"settings": [true, false, true]})",
       "invalid args `settings` for command `set_people_settings`: invalid length 3, expected fewer elements in array"},
      {"set_people_settings", R"({"settings": "on"})",
       "invalid args `settings` for command `set_people_settings`: invalid type: string \"on\", expected struct "
       "PeopleSettings"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.payload);
    ASSERT_TRUE(r.accepted) << c.command;
    ASSERT_FALSE(r.answer) << c.command << " " << c.payload;
    EXPECT_EQ(r.answer.error(), c.error) << c.payload;
  }
  // None of the refused calls wrote anything.
  EXPECT_EQ(call("app_info").answer->at("autoUpdate"), true);
  EXPECT_EQ(*call("people_settings").answer, (Json{{"detection", false}, {"autoScan", true}}));
}

TEST_F(DispatcherTest, BytesPayloadFailsEveryArgumentButNotCommandsWithoutArguments) {
  auto send_bytes = [&](const std::string& name) {
    std::promise<IpcAnswer> answered;
    platform::IpcCall c{name, platform::RawBytes{"\x01\x02"},
                        platform::Responder([&](IpcAnswer a) { answered.set_value(std::move(a)); })};
    EXPECT_TRUE(dispatcher_.invoke(c, Supplied{state_.get(), &handle_}));
    return answered.get_future().get();
  };
  auto refused = send_bytes("is_folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `path` for command `is_folder`: command is_folder expected a value for key path but the "
            "IPC call used a bytes payload");
  EXPECT_TRUE(send_bytes("cull_default"));
}

// A table of our own shows the two modes apart, since every application command built so far
// is synchronous.
std::thread::id g_body_thread;
Result<std::int64_t> double_it(AppState&, std::int64_t n) {
  g_body_thread = std::this_thread::get_id();
  if (n < 0) return fail(AppError::msg("Give a number that is not negative."));
  return n * 2;
}
constexpr CommandSpec kTestCommands[] = {
    command<&double_it>("double_now", Mode::Sync, "n"),
    command<&double_it>("double_later", Mode::Async, "n"),
};

TEST_F(DispatcherTest, SyncSettlesInTheCallAndAsyncOnThePool) {
  ThreadPool pool("test-async", 1);
  Dispatcher dispatcher(kTestCommands, pool);
  // Whether invoke has returned lives beside the answer, not in invoke's frame: an asynchronous
  // responder runs on the pool after that frame is gone.
  struct Outcome {
    std::atomic<bool> invoke_returned = false;
    bool settled_inside = false;
    std::promise<IpcAnswer> answer;
  };
  auto invoke = [&](const char* name, const char* payload, Outcome& out) {
    platform::IpcCall c{name, platform::payload_from_text(payload), platform::Responder([&out](IpcAnswer a) {
                          out.settled_inside = !out.invoke_returned.load();
                          out.answer.set_value(std::move(a));
                        })};
    // Holding the pool's only worker keeps an asynchronous call from settling before invoke returns.
    std::promise<void> release;
    pool.post([f = release.get_future().share()] { f.wait(); });
    bool accepted = dispatcher.invoke(c, Supplied{state_.get(), &handle_});
    out.invoke_returned.store(true);
    release.set_value();
    return accepted;
  };

  Outcome sync;
  ASSERT_TRUE(invoke("double_now", R"({"n": 21})", sync));
  EXPECT_TRUE(sync.settled_inside);
  EXPECT_EQ(*sync.answer.get_future().get(), 42);
  EXPECT_EQ(g_body_thread, std::this_thread::get_id());

  Outcome async;
  ASSERT_TRUE(invoke("double_later", R"({"n": 4})", async));
  EXPECT_EQ(*async.answer.get_future().get(), 8);
  EXPECT_FALSE(async.settled_inside);
  EXPECT_NE(g_body_thread, std::this_thread::get_id());

  // A bad argument to an asynchronous command is still taken; its failure arrives as the answer.
  Outcome bad;
  ASSERT_TRUE(invoke("double_later", R"({"n": "4"})", bad));
  auto answer = bad.answer.get_future().get();
  EXPECT_FALSE(bad.settled_inside);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid args `n` for command `double_later`: invalid type: string \"4\", expected i64");

  Outcome refused;
  ASSERT_TRUE(invoke("double_now", R"({"n": -1})", refused));
  EXPECT_EQ(refused.answer.get_future().get().error(), "Give a number that is not negative.");
}

TEST_F(DispatcherTest, CallsDroppedAtShutdownAreStillAnswered) {
  auto pool = std::make_unique<ThreadPool>("test-drop", 1);
  Dispatcher dispatcher(kTestCommands, *pool);
  pool->shutdown();
  std::promise<IpcAnswer> answered;
  platform::IpcCall c{"double_later", platform::payload_from_text(R"({"n": 1})"),
                      platform::Responder([&](IpcAnswer a) { answered.set_value(std::move(a)); })};
  ASSERT_TRUE(dispatcher.invoke(c, Supplied{state_.get(), &handle_}));
  auto answer = answered.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), platform::Responder::kDropped);
}

TEST_F(DispatcherTest, IsFolderAnswersOnlyForExistingFolders) {
  std::filesystem::create_directories(dir_ / "album");
  std::ofstream(dir_ / "photo.jpg") << "x";
  std::filesystem::create_directory_symlink(dir_ / "album", dir_ / "link");
  struct Case {
    std::string path;
    bool folder;
  };
  const Case cases[] = {{(dir_ / "album").string(), true}, {(dir_ / "link").string(), true},
                        {"/", true},                       {(dir_ / "photo.jpg").string(), false},
                        {(dir_ / "missing").string(), false}, {"", false}};
  for (const auto& c : cases) {
    auto r = call("is_folder", Json{{"path", c.path}}.dump());
    ASSERT_TRUE(r.answer) << c.path;
    EXPECT_EQ(*r.answer, c.folder) << c.path;
  }
}

}  // namespace
}  // namespace tarnwick
