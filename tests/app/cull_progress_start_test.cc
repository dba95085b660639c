/*
 * Seeds a store with one cull job, starts the whole application on that directory, raises the
 * progress wake and waits for the event to arrive at a recording handle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/setup.h"
#include "cull/progress_poller.h"
#include "db/jobs.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Start-up runs the cull progress poller: the judge's wake-up reaches the window as one
// "cull-progress" event per culled job.
TEST(CullProgressStart, TheJudgesWakeUpReachesTheWindow) {
  testing::TempDir dir;
  {
    // The store lives only in this block, so it is closed before the application opens the same
    // directory.
    auto store = db::open_store(dir / "data");
    ASSERT_TRUE(store) << store.error().text();
    db::NewJob job;
    job.id = "culled";
    job.source = "/card";
    job.source_label = "EOS";
    job.folder_name = "Smith Wedding";
    job.cull = true;
    job.destinations = {(dir / "work").string()};
    ASSERT_TRUE(db::insert_job(**store, job, {{"IMG_0001.JPG", std::nullopt, 10, FileKind::Jpeg}}));
  }
  testing::RecordingHandle handle;
  auto app = Application::start({dir / "data", dir / "cache", dir / "bin", dir / "bin"}, handle,
                                {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(app) << app.error().text();

  cull::raise_cull_progress_wake();
  std::optional<Json> payload;
  // Ends at the first scan that finds the event, or after 2000 sleeps of 10 ms (20 s). Each scan
  // holds the handle's mutex, but the sleep does not.
  for (auto waited = 0ms; waited < 20s && !payload; waited += 10ms) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(handle.mutex);
    for (const auto& [name, data] : handle.events) {
      if (name == "cull-progress") payload = data;
    }
  }
  ASSERT_TRUE(payload) << "no cull-progress event";
  EXPECT_EQ(to_json_text(*payload), R"({"jobId":"culled"})");
  app->reset();
}

}  // namespace
}  // namespace tarnwick
