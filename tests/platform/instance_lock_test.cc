#include "platform/instance_lock.h"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/opener.h"
#include "testing/files.h"
#include "testing/scoped_environment.h"
#include "testing/settles.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;

// What the app starts may outlive it: the browser xdg-open hands an address to stays open, and a
// local judge server may be left running by an app that crashed. Neither may keep the data
// folder's lock once the app that started it is gone, or no Tarnwick starts there again until the
// user finds and ends that program ("already running", with nothing running).
TEST(InstanceLock, WhatTheAppStartedAndLeftRunningDoesNotKeepItsDataFolder) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // Stands in for xdg-open handing the address to a browser that stays open: it says who it is,
  // then becomes the long-running program.
  const fs::path pid_file = dir / "browser.pid";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\n"
              "echo $$ > '" << pid_file.string() << ".part'\n"
              "mv '" << pid_file.string() << ".part' '" << pid_file.string() << "'\n"
              "exec /bin/sleep 60\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  tarnwick::testing::ScopedEnvironment env;
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");

  struct Case {
    const char* what;
    // Starts the program while the app holds its lock; gives its process id, or -1.
    std::function<pid_t()> start;
  };
  std::optional<ChildProcess> judge;
  const Case cases[] = {
      {"a browser the opener started",
       [&] {
         if (auto opened = system_opener()->open_url("https://plumeris.example/galleries/1"); !opened) {
           ADD_FAILURE() << opened.error().text();
           return pid_t{-1};
         }
         const auto deadline = std::chrono::steady_clock::now() + tarnwick::testing::kHang;
         while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         return fs::exists(pid_file) ? static_cast<pid_t>(std::stol(tarnwick::testing::read_text(pid_file))) : -1;
       }},
      {"a child process, as the local judge server is",
       [&] {
         auto child = ChildProcess::spawn({.argv = {"/bin/sleep", "60"}});
         if (!child) {
           ADD_FAILURE() << child.error().text();
           return pid_t{-1};
         }
         judge.emplace(std::move(*child));
         return judge->pid();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t started = -1;
    {
      auto lock = InstanceLock::take(data);
      ASSERT_TRUE(lock) << lock.error().text();
      started = c.start();
      ASSERT_GT(started, 0);
    }
    // The app is gone; what it started runs on.
    ASSERT_EQ(::kill(started, 0), 0) << "the program it started ended already: the test shows nothing";
    auto next = InstanceLock::take(data);
    EXPECT_TRUE(next) << next.error().text();
    ::kill(started, SIGKILL);
  }
  judge.reset();
}

}  // namespace
}  // namespace tarnwick::platform
