// Children that must outlive the thread that asked for them.
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/child_process.h"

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

}  // namespace
}  // namespace tarnwick::platform
