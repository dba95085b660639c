// The stand-in a person runs comes back where the app signed in to it: the same port and demo
// password on every run, kept in its own folder, while explicit ones win and are not kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "remembered.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick::standin {
namespace {

using tarnwick::testing::TempDir;

using testing::read_text;

struct Started {
  int port;
  std::string password;
};

Started run_once(const std::filesystem::path& folder, Options options = {}, Given given = {}) {
  auto standin = start_remembered(options, given, folder);
  return {standin->port(), standin->demo_password()};
}

TEST(StandInRemembered, ASecondRunHasTheFirstRunsPortAndPassword) {
  TempDir dir;
  const auto folder = dir / "plumeris-standin";
  const Started first = run_once(folder);
  EXPECT_GT(first.port, 0);
  EXPECT_FALSE(first.password.empty());
  struct stat st {};
  ASSERT_EQ(::stat((folder / "standin.json").c_str(), &st), 0);
  // The mask leaves just the permission bits of the mode; 0600 means that the owner alone may read
  // and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the demo password is this user's secret";

  const Started second = run_once(folder);
  EXPECT_EQ(second.port, first.port);
  EXPECT_EQ(second.password, first.password);

  // Explicit ones win for that run and leave what is kept alone.
  const std::string kept = read_text(folder / "standin.json");
  // `given` decides here, not the value: a port of 0 marked as given is not replaced by the kept
  // one.
  const Started given = run_once(folder, {.port = 0, .demo_password = "harbour-light-42"}, {.port = true, .password = true});
  EXPECT_NE(given.port, first.port);
  EXPECT_EQ(given.password, "harbour-light-42");
  // Each option is judged by itself: the password is the explicit one, while the port still comes
  // from the file.
  const Started password_only = run_once(folder, {.demo_password = "harbour-light-42"}, {.password = true});
  EXPECT_EQ(password_only.port, first.port);
  EXPECT_EQ(read_text(folder / "standin.json"), kept);
  EXPECT_EQ(run_once(folder).password, first.password);
}

TEST(StandInRemembered, ATakenPortIsSaidSoAndNotReplaced) {
  TempDir dir;
  const auto folder = dir / "plumeris-standin";
  // This run has ended when the call returns, so its port is free to be taken below while the file
  // still names it.
  const Started first = run_once(folder);
  const std::string kept = read_text(folder / "standin.json");

  // Something else listens on that port now.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port goes into the address in network byte order.
  addr.sin_port = htons(static_cast<std::uint16_t>(first.port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  try {
    run_once(folder);
    // Reached only when no exception came, which would mean that the taken port was passed over in
    // silence.
    ADD_FAILURE() << "started on another port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Port " + std::to_string(first.port) +
                  ", where the stand-in ran before, can't be used now: Address already in use. Stop what uses it, or "
                  "delete " + (folder / "standin.json").string() +
                  " for a new port and password (and sign in to Tarnwick again).");
  }
  ::close(holder);
  EXPECT_EQ(read_text(folder / "standin.json"), kept);
}

TEST(StandInRemembered, AFileItDidNotWriteIsRefusedInOneSentence) {
  TempDir dir;
  std::filesystem::create_directories(dir / "plumeris-standin");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // run reads it. It is valid JSON with a port of the wrong type, so parsing alone would not catch
  // it.
  std::ofstream(dir / "plumeris-standin" / "standin.json") << R"({"port": "eight"})";
  try {
    run_once(dir / "plumeris-standin");
    ADD_FAILURE() << "started anyway";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), (dir / "plumeris-standin" / "standin.json").string() +
                                         " is not what the stand-in wrote; delete it to start afresh (sign in to "
                                         "Tarnwick again then).");
  }
}

}  // namespace
}  // namespace tarnwick::standin
