/*
 * Starts the application over a data folder that already holds a culled job, then counts the rows
 * of the selects table in the search index. The first test follows that count from the start-up
 * task, through a call of the handoff hook, to after the application's end. The second makes the
 * index impossible to open and uses a probe hook to see that start-up leaves the installed hook
 * alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/setup.h"
#include "db/jobs.h"
#include "handoff/sort.h"
#include "testing/app_fixture.h"
#include "testing/files.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::folders_in;

// A culled job whose first photo is a select present on its working drive.
void add_culled_job(const testing::TempDir& dir) {
  auto store = db::open_store(dir / "data");
  ASSERT_TRUE(store) << store.error().text();
  db::NewJob job;
  job.id = "culled";
  job.source = "/card";
  job.source_label = "EOS";
  job.folder_name = "Smith Wedding";
  job.cull = true;
  job.destinations = {(dir / "work").string()};
  ASSERT_TRUE(db::insert_job(**store, job,
                             {{"IMG_0001.JPG", std::nullopt, 10, FileKind::Jpeg},
                              {"IMG_0002.JPG", std::nullopt, 10, FileKind::Jpeg}}));
  // Photo ids follow the order of the list above from 0, so this marks IMG_0001.JPG and leaves
  // IMG_0002.JPG, id 1, unculled.
  ASSERT_TRUE((*store)->with_conn([](db::Connection& c) {
    return c.exec("UPDATE files SET cull_status = 'done', cull_place = 'selects' WHERE id = 0");
  }));
  testing::put_file(dir / "work" / "Smith Wedding" / "Selects" / "IMG_0001.JPG", "jpeg bytes");
}

std::int64_t selects_rows(SearchState& search) {
  auto n = search.with_conn([](db::Connection& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM selects"); });
  EXPECT_TRUE(n) << n.error().text();
  // A failed query gives -1, which matches no expected count, so the wait below goes on instead of
  // taking it for a result.
  return n.value_or(-1);
}

std::unique_ptr<Application> start(const testing::TempDir& dir, platform::AppHandle& handle) {
  auto app = Application::start(folders_in(dir), handle,
                                {platform::memory_credential_store(), std::make_shared<platform::RecordingOpener>()});
  EXPECT_TRUE(app) << app.error().text();
  return app ? std::move(*app) : nullptr;
}

// Start-up reconciles the culled jobs' selects by itself, and the hook it installs reconciles a
// sorted job; the hook goes with the application.
TEST(SelectsSyncStart, StartUpFillsTheSelectsAndTheHookFollowsEachSort) {
  testing::TempDir dir;
  add_culled_job(dir);
  testing::RecordingHandle handle;
  auto app = start(dir, handle);
  ASSERT_TRUE(app);
  auto search = std::get<std::shared_ptr<SearchState>>(app->state().search);

  // The start-up task runs on a thread of its own.
  for (auto waited = 0ms; waited < 20s && selects_rows(*search) != 1; waited += 10ms) std::this_thread::sleep_for(10ms);
  // The wait gives up after 2000 sleeps of 10 ms, so a row that never came fails here rather than
  // hanging the test.
  ASSERT_EQ(selects_rows(*search), 1);

  auto& store = *app->state().store;
  ASSERT_TRUE(store.with_conn([](db::Connection& c) {
    return c.exec("UPDATE files SET cull_status = 'done', cull_place = 'selects' WHERE id = 1");
  }));
  testing::put_file(dir / "work" / "Smith Wedding" / "Selects" / "IMG_0002.JPG", "more jpeg bytes");
  auto job = db::load_job(store, "culled");
  ASSERT_TRUE(job);
  handoff::on_selects_changed(store, *job);
  EXPECT_EQ(selects_rows(*search), 2);

  // Holds the store past the application's end, so that the job can still be changed and the hook
  // called with it.
  auto kept = app->state().store;
  app.reset();
  // No photo is a select now: a hook still in place would bring the count down from 2.
  ASSERT_TRUE(kept->with_conn([](db::Connection& c) { return c.exec("UPDATE files SET cull_place = 'others'"); }));
  handoff::on_selects_changed(*kept, *job);
  EXPECT_EQ(selects_rows(*search), 2);
}

TEST(SelectsSyncStart, WithoutASearchIndexNoHookIsInstalled) {
  testing::TempDir dir;
  add_culled_job(dir);
  // A folder in its place: no damaged file, which would be set aside, but one SQLite cannot open.
    std::filesystem::create_directories(dir / "data" / "search.db");
  auto probe_calls = std::make_shared<int>(0);
  // Installed before the start: had start-up put its own hook in this one's place, the probe's
  // count would stay 0.
  handoff::install_selects_changed_hook([probe_calls](db::Store&, const db::JobRecord&, handoff::MovedFiles) { ++*probe_calls; });

  testing::RecordingHandle handle;
  auto app = start(dir, handle);
  ASSERT_TRUE(app);
  ASSERT_TRUE(std::holds_alternative<std::string>(app->state().search));
  auto job = db::load_job(*app->state().store, "culled");
  ASSERT_TRUE(job);
  handoff::on_selects_changed(*app->state().store, *job);
  EXPECT_EQ(*probe_calls, 1);
  app.reset();
  // The hook outlives the test, so an empty one takes the probe out before another test runs.
  handoff::install_selects_changed_hook({});
}

}  // namespace
}  // namespace tarnwick
