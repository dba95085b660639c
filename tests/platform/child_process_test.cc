// Children that must outlive the thread that asked for them.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "testing/scoped_environment.h"

namespace tarnwick::platform {
namespace {

TEST(ChildProcess, ALastingChildOutlivesTheThreadThatAskedForIt) {
  // Both children are asked for from one short-lived thread, as the judge's workers do.
  std::optional<ChildProcess> tied;
  std::optional<ChildProcess> lasting;
  std::thread([&] {
    auto a = ChildProcess::spawn({.argv = {"/bin/sleep", "60"}});
    auto b = spawn_lasting({.argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(a.has_value()) << a.error().text();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    tied = std::move(*a);
    lasting = std::move(*b);
  }).join();
  ASSERT_TRUE(tied && lasting);

  // The kernel ends a plain child with its thread...
  ASSERT_TRUE(tied->wait().has_value());
  EXPECT_EQ(tied->end_signal(), SIGKILL);
  // ...and by then the lasting one would have had the same signal; it ends by ours instead.
  EXPECT_EQ(lasting->try_wait(), std::nullopt);
  ASSERT_EQ(::kill(lasting->pid(), SIGTERM), 0);
  auto status = lasting->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(lasting->end_signal(), SIGTERM);
}

TEST(ChildProcess, AChildThatExitsHasNoEndSignal) {
  auto child = spawn_lasting({.argv = {"/bin/sh", "-c", "exit 3"}});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  EXPECT_EQ(child->wait(), Result<int>(3));
  EXPECT_EQ(child->end_signal(), std::nullopt);

  auto missing = spawn_lasting({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Couldn't start /nonexistent/program: No such file or directory");
}

// A child's environment is built from what every program needs, what its starter names and what
// it sets; the rest of the parent's, the application's own secrets first, stays behind.
TEST(ChildProcess, AChildGetsOnlyTheEnvironmentItNeeds) {
  const char* parent[] = {"PATH=/usr/bin:/bin",
                          "TARNWICK_BOX_CLIENT_SECRET=s3cr3t",
                          "TARNWICK_SERVER=https://plumeris.example",
                          "HOME=/home/ann",
                          "HOMEDIR=/elsewhere",
                          "LC_TIME=de_DE.UTF-8",
                          "GGML_VK_VISIBLE_DEVICES=1",
                          "GGMLX=no",
                          "LD_LIBRARY_PATH=/opt/cuda/lib64",
                          "LLAMA_ARG_HOST=0.0.0.0",
                          "LLAMA_API_KEY=inherited",
                          "PATH=/second",
                          "not an entry",
                          "=empty name",
                          nullptr};
  ChildOptions options{.argv = {"/usr/bin/env"},
                       .inherit = {"GGML_*", "LD_LIBRARY_PATH"},
                       .env = {{"LLAMA_API_KEY", "given"}, {"LC_TIME", "C"}}};
  EXPECT_EQ(child_environment(options, const_cast<char* const*>(parent)),
            (std::vector<std::string>{"GGML_VK_VISIBLE_DEVICES=1", "HOME=/home/ann", "LC_TIME=C",
                                      "LD_LIBRARY_PATH=/opt/cuda/lib64", "LLAMA_API_KEY=given", "PATH=/usr/bin:/bin"}));

  // What the child itself sees, through the process's own environment.
  options.capture_output = true;
  auto child = [&] {
    tarnwick::testing::ScopedEnvironment env;
    env.set("TARNWICK_GDRIVE_CLIENT_SECRET", "s3cr3t");
    return spawn_lasting(options);
  }();
  ASSERT_TRUE(child.has_value()) << child.error().text();
  std::string seen;
  char buffer[4096];
  for (ssize_t got; (got = ::read(child->output_fd(), buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
  ASSERT_EQ(child->wait(), Result<int>(0));
  EXPECT_EQ(seen.find("TARNWICK_"), std::string::npos) << seen;
  EXPECT_NE(seen.find("LLAMA_API_KEY=given\n"), std::string::npos) << seen;
}

// A descriptor opened without close-on-exec (as the web server library's accepted sockets are)
// does not reach the child: a connection the application closes must end for its peer, not live
// on in the judge server.
TEST(ChildProcess, AChildHoldsNoneOfTheParentsDescriptorsBeyondItsStandardOnes) {
  const int open_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(open_socket, 3);
  ChildOptions options{.argv = {"/bin/sh", "-c", "ls /proc/$$/fd"},
                       .capture_output = true};
  for (auto start : {&ChildProcess::spawn, &spawn_lasting}) {
    auto child = start(options);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    std::string seen;
    char buffer[4096];
    for (ssize_t got; (got = ::read(child->output_fd(), buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
    ASSERT_EQ(child->wait(), Result<int>(0));
    EXPECT_EQ(seen, "0\n1\n2\n") << "the child's descriptors, as ls reads them from outside it";
  }
  ::close(open_socket);
}

}  // namespace
}  // namespace tarnwick::platform
