#include "platform/second_start.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/instance_lock.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::testing::TempDir;

// What a second start asks reaches the one that holds the folder, and its answer comes back:
// from a short data folder and from one too deep for a socket's address.
TEST(SecondStart, ReachesTheStartThatHoldsTheFolder) {
  TempDir dir;
  const fs::path deep = dir / (std::string(60, 'd') + "/" + std::string(60, 'e'));
  struct Case {
    fs::path data;
    SecondStart ask;
    std::string serving;
  };
  const Case cases[] = {
      {dir / "data", {true, "launcher-42_TIME1234"}, ""},
      {dir / "data", {false, ""}, "http://127.0.0.1:4711/"},
      {deep, {true, ""}, "http://127.0.0.1:4711/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.string() + (c.ask.present ? " present" : " where"));
    fs::create_directories(c.data);
    auto lock = InstanceLock::take(c.data);
    ASSERT_TRUE(lock) << lock.error().text();
    SecondStart heard;
    SecondStartAnswers answers(lock->second_start_socket(), [&](const SecondStart& ask) {
      heard = ask;
      return FirstStart{c.serving};
    });
    auto answer = ask_first_start(c.data, c.ask, 5s);
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->serving, c.serving);
    EXPECT_EQ(heard.present, c.ask.present);
    EXPECT_EQ(heard.startup_id, c.ask.startup_id);
  }
}

// Nobody to ask is told apart from one that does not answer: the first lets the start go on,
// the second must not.
TEST(SecondStart, NoOneToAskIsNotOneThatDoesNotAnswer) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  auto none = ask_first_start(data, {true, ""}, 1s);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value()) << "no Tarnwick ever ran here";

  {
    auto lock = InstanceLock::take(data);
    ASSERT_TRUE(lock) << lock.error().text();
    // Held, its socket open, but not answering yet (still starting, or stuck).
    auto silent = ask_first_start(data, {true, ""}, 300ms);
    EXPECT_FALSE(silent) << "a start that holds the folder and says nothing was taken for none";
  }
  // The socket file the ended one left behind answers no one, and the next holder replaces it.
  ASSERT_TRUE(fs::exists(data / "tarnwick.socket"));
  auto left = ask_first_start(data, {false, ""}, 1s);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_FALSE(left->has_value());
  auto next = InstanceLock::take(data);
  ASSERT_TRUE(next) << next.error().text();
  SecondStartAnswers answers(next->second_start_socket(), [](const SecondStart&) { return FirstStart{}; });
  auto answer = ask_first_start(data, {true, ""}, 5s);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(answer->has_value());
}

// A first that holds the folder but takes no questions any more (stuck, or held by the kernel
// while it ends) leaves the questions of the second starts that gave up on it in its socket's
// queue. Once that is full, the next second start is told no answer at once, not kept waiting
// for room there, and it can see which process holds the folder.
TEST(SecondStart, AFullQueueIsNoAnswerAtOnce) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  auto lock = InstanceLock::take(data);
  ASSERT_TRUE(lock) << lock.error().text();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (data / "tarnwick.socket").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  std::vector<OwnedFd> queued;
  for (int i = 0; i < 256; ++i) {
    OwnedFd question(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_GE(question.get(), 0);
    if (::connect(question.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued.push_back(std::move(question));
  }
  ASSERT_LT(queued.size(), 256u) << "the queue never filled";

  auto asked = std::async(std::launch::async, [&] { return ask_first_start(data, {false, ""}, 300ms); });
  const bool ended = asked.wait_for(5s) == std::future_status::ready;
  // A connect that waits for room there ends once the socket closes with the lock.
  if (!ended) lock = fail(AppError::msg("let go"));
  ASSERT_TRUE(ended) << "the second start waited for room in the queue";
  EXPECT_FALSE(asked.get()) << "a first that takes no questions was taken for none";
  EXPECT_EQ(look_at_silent_first(data).pid, ::getpid());
  lock = fail(AppError::msg("let go"));
  EXPECT_EQ(look_at_silent_first(data).pid, 0) << "nobody holds the folder any more";
}

// The socket's mode keeps other users out only where the folder's file system keeps modes, and
// only once it is set after the socket is made. A process of another user that reaches it all
// the same is answered nothing, and the first hears nothing of it; its own user still is.
TEST(SecondStart, AnotherUsersProcessIsAnsweredNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can ask as another user";
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  auto lock = InstanceLock::take(data);
  ASSERT_TRUE(lock) << lock.error().text();
  std::atomic<int> heard = 0;
  SecondStartAnswers answers(lock->second_start_socket(), [&](const SecondStart&) {
    ++heard;
    return FirstStart{"http://127.0.0.1:4711/"};
  });
  for (const fs::path& folder : {dir.path(), data}) {
    fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
  }
  fs::permissions(data / "tarnwick.socket", fs::perms::all);

  const std::string other = tarnwick::testing::run_without_privilege([&] {
    auto answer = ask_first_start(data, {true, "launcher-42_TIME1234"}, 5s);
    if (!answer) return "no answer: " + answer.error().text();
    return *answer ? "answered: " + (*answer)->serving : std::string("nobody to ask");
  });
  EXPECT_EQ(other, "no answer: no answer") << "another user's process was not refused at the socket";
  EXPECT_EQ(heard, 0);

  auto own = ask_first_start(data, {true, ""}, 5s);
  ASSERT_TRUE(own) << own.error().text();
  ASSERT_TRUE(own->has_value());
  EXPECT_EQ((*own)->serving, "http://127.0.0.1:4711/");
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace tarnwick::platform
