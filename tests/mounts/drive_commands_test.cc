/*
 * Runs the drive commands through a real dispatcher and checks their answers against small tmpfs
 * mounts made for each test. The fixture opens a store in the test's folder and hands it, the
 * blocking pool and a fake clock to the application state. Its call helper then sends a command by
 * name with JSON arguments and blocks until the answer comes. Successes are compared as JSON and
 * refusals by their exact sentence.
 */
#include "app/drive_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "db/store.h"
#include "mounts/private_mounts.h"
#include "platform/filesystem_identity.h"
#include "platform/block_devices.h"
#include "platform/ipc.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::MountTest;
using testing::TmpfsMount;

// The drive commands as the page calls them, over a real store and both pools.
class DriveCommands : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // A skip in the base setup only returns from that function, so it has to be checked again here
    // before the store is opened.
    if (IsSkipped()) return;
    auto store = db::open_store(dir_ / "data");
    ASSERT_TRUE(store) << store.error().text();
    state_.store = *store;
    state_.blocking = blocking_;
    state_.clock = &clock_;
  }

  IpcAnswer call(const std::string& name, const Json& args = Json::object()) {
    // The responder holds this promise by reference; waiting on the future below keeps it alive
    // until the answer is set.
    std::promise<IpcAnswer> answered;
    auto future = answered.get_future();
    platform::IpcCall c{name, args, platform::Responder([&](IpcAnswer a) { answered.set_value(std::move(a)); })};
    EXPECT_TRUE(dispatcher_.invoke(c, Supplied{&state_, &handle_})) << name;
    return future.get();
  }

  FakeClock clock_;
  std::shared_ptr<ThreadPool> commands_ = std::make_shared<ThreadPool>("test-commands", 2);
  std::shared_ptr<ThreadPool> blocking_ = std::make_shared<ThreadPool>("test-blocking", 2);
  AppState state_;
  testing::RecordingHandle handle_;
  // Built from the commands pool, so it must stay declared after it: members are initialised in
  // declaration order.
  Dispatcher dispatcher_{drive_commands(), *commands_};
};

TEST_F(DriveCommands, ListCardsAnswersEachCardAsPathAndLabel) {
  TmpfsMount card(dir_ / "EOS_DIGITAL");
  ASSERT_EQ(card.error(), "");
  fs::create_directory(card.path() / "DCIM");
  auto answer = call("list_cards");
  ASSERT_TRUE(answer) << answer.error();
  // The machine's own cards are hidden here (private_mounts_test.cc): the test's is the only one.
  EXPECT_EQ(answer->dump(), R"([{"path":")" + card.path().string() + R"json(","label":"Card (EOS_DIGITAL)"}])json");
}

TEST_F(DriveCommands, DriveInfoAnswersTheDetailsInTheirOrder) {
  // 32m is 32 * 1,048,576 = 33,554,432 bytes, and nothing is written to the mount, so free equals
  // total.
  TmpfsMount dest(dir_ / "dest", "size=32m");
  ASSERT_EQ(dest.error(), "");
  // The Jobs folder is never created: the answer describes the mount that would hold it.
  auto answer = call("drive_info", {{"path", (dest.path() / "Jobs").string()}});
  ASSERT_TRUE(answer) << answer.error();
  const std::string identity = platform::filesystem_identity(*platform::filesystem_mark(dest.path()));
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(answer->dump(), R"({"free":33554432,"total":33554432,"label":null,"kind":"local","volume":")" +
                                dest.path().string() + R"(","ejectable":false,"filesystem":")" + identity + R"("})");
}

TEST_F(DriveCommands, EjectVolumeAnswersNullOnceTheCardIsUnmountedAndASentenceOtherwise) {
  TmpfsMount card(dir_ / "card");
  TmpfsMount fixed(dir_ / "fixed");
  ASSERT_EQ(card.error(), "");
  ASSERT_EQ(fixed.error(), "");
  // Both mounts are tmpfs; only the card is listed as removable, so the other one is refused.
  platform::set_removable_mounts_for_tests({card.path()});

  auto refused = call("eject_volume", {{"path", fixed.path().string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fixed.path().string() + " can't be ejected from here.");

  auto ejected = call("eject_volume", {{"path", card.path().string()}});
  ASSERT_TRUE(ejected) << ejected.error();
  EXPECT_TRUE(ejected->is_null());
  EXPECT_FALSE(testing::is_mounted(card.path()));
}

TEST_F(DriveCommands, SpeedTestsAnswerANumberOrTheirSentence) {
  TmpfsMount card(dir_ / "card", "size=32m");
  ASSERT_EQ(card.error(), "");
  // The stream is a temporary, closed at the end of this statement, so the whole 1 MiB is in the
  // file before the speed test reads it.
  std::ofstream(card.path() / "IMG_0001.JPG") << std::string(1 << 20, 'j');

  auto read = call("source_speed", {{"path", card.path().string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->is_number());
  // The speed depends on the machine, so only its sign is checked.
  EXPECT_GT(read->get<double>(), 0.0);

  // The same 32 MiB card, with 1 MiB taken, is too small for the write test.
  auto write = call("drive_speed", {{"path", card.path().string()}});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "There isn't enough free space on this drive to test its speed.");

  auto empty = call("source_speed", {{"path", (dir_ / "nothing here").string()}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Nothing to read on this source");
}

}  // namespace
}  // namespace tarnwick
