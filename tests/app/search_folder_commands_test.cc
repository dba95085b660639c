/*
 * Calls the search folder commands by name through the app fixture and checks both their answers
 * and what the background pass leaves behind. A pass runs on a worker that emits events into the
 * fixture's handle, so a test waits for the workers to end, then takes the handle's mutex before
 * it reads the events. A second fixture puts a folder where the search database belongs and checks
 * that these commands answer with the start-up reason instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "app/search_commands.h"
#include "search/index_store.h"
#include "search/worker.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SearchFolderCommands : public tarnwick::testing::AppFixture {
 protected:
  void TearDown() override {
    // A worker emits into the fixture's handle: it ends before the handle goes.
    if (auto* search = std::get_if<std::shared_ptr<SearchState>>(&state_->search)) {
      // EXPECT and not ASSERT: an ASSERT that failed would return here and skip the base teardown
      // below.
      EXPECT_TRUE(wait_for_search_workers(**search, 10s));
    }
    AppFixture::TearDown();
  }
  // std::get throws when the search could not start, so this is for tests whose database opened.
  SearchState& search() { return *std::get<std::shared_ptr<SearchState>>(state_->search); }
};

TEST_F(SearchFolderCommands, AddAnswersTheStatusWithTheFolderAndStartsAPass) {
  // The answer is compared with this path as text, so symlinks are resolved first and cannot make
  // the two spellings differ.
  const auto photos = fs::canonical(dir_.path()) / "photos";
  fs::create_directories(photos);
  auto r = call("search_add_folder", Json{{"path", photos.string()}}.dump());
  ASSERT_TRUE(r.accepted);
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_EQ((*r.answer)["folders"].dump(),
            fmt::format(R"([{{"id":1,"path":"{}","photos":0,"indexed":0,"failed":0}}])", photos.string()));

  // The number of events is settled only once the worker has ended: one as the scan begins, one
  // when the index is idle again.
  ASSERT_TRUE(wait_for_search_workers(search(), 10s));
  std::lock_guard lock(handle_.mutex);
  ASSERT_EQ(handle_.events.size(), 2u);
  EXPECT_EQ(handle_.events[0].second["index"]["state"], "scanning");
  EXPECT_EQ(handle_.events[1].second["index"]["state"], "idle");
}

TEST_F(SearchFolderCommands, ARefusedAddAnswersItsSentenceAndStartsNoPass) {
  auto r = call("search_add_folder", Json{{"path", "/"}}.dump());
  ASSERT_TRUE(r.accepted);
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "Choose a folder of photos, not a whole drive");
  // A pass started by mistake could still be about to emit, so the empty list proves something
  // only after this wait.
  ASSERT_TRUE(wait_for_search_workers(search(), 10s));
  std::lock_guard lock(handle_.mutex);
  EXPECT_TRUE(handle_.events.empty());
}

TEST_F(SearchFolderCommands, RemoveAnswersTheStatusWithoutTheFolder) {
  // The first folder of a fresh index gets id 1, the id the payload below removes.
  ASSERT_TRUE(add_search_folder(search(), "/srv/photos"));
  auto r = call("search_remove_folder", R"({"id":1})");
  ASSERT_TRUE(r.accepted);
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_EQ((*r.answer)["folders"].dump(), "[]");
}

TEST_F(SearchFolderCommands, CancelRaisesTheFlagAndReindexRetriesFailedRows) {
  auto cancelled = call("search_cancel");
  ASSERT_TRUE(cancelled.accepted);
  ASSERT_TRUE(cancelled.answer) << cancelled.answer.error();
  EXPECT_TRUE(cancelled.answer->is_null());
  EXPECT_TRUE(search().cancel.load());

  ASSERT_TRUE(add_search_folder(search(), "/srv/photos"));
  // The failed row is written straight into the table, under folder id 1 from the add above, so no
  // photo has to fail for real.
  auto failed = search().with_conn([](db::Connection& c) {
    return c.exec(
        "INSERT INTO photos (folder_id, path, size, modified, error) VALUES (1, '/srv/photos/a.jpg', 1, 1, 'e')");
  });
  ASSERT_TRUE(failed) << failed.error().text();
  auto reindexed = call("search_reindex");
  ASSERT_TRUE(reindexed.accepted);
  ASSERT_TRUE(reindexed.answer) << reindexed.answer.error();
  EXPECT_TRUE(reindexed.answer->is_null());
  ASSERT_TRUE(wait_for_search_workers(search(), 10s));
  // The new worker cleared the earlier cancel, and the row waits again (no model here to embed it).
  EXPECT_FALSE(search().cancel.load());
  auto errors = search().with_conn(
      [](db::Connection& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM photos WHERE error IS NOT NULL"); });
  ASSERT_TRUE(errors);
  EXPECT_EQ(*errors, 0);
}

class SearchFolderCommandsUnavailable : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    // A folder in its place: no damaged file, which would be set aside, but one SQLite cannot open.
    std::filesystem::create_directories(dir_ / "data" / "search.db");
    AppFixture::SetUp();
  }
};

TEST_F(SearchFolderCommandsUnavailable, EveryFolderCommandSaysWhyPhotoSearchIsUnavailable) {
  for (const auto& [name, payload] : {std::pair{"search_add_folder", R"({"path":"/srv"})"},
                                      std::pair{"search_remove_folder", R"({"id":1})"},
                                      std::pair{"search_reindex", "{}"}, std::pair{"search_cancel", "{}"}}) {
    auto r = call(name, payload);
    ASSERT_TRUE(r.accepted) << name;
    ASSERT_FALSE(r.answer) << name;
    EXPECT_EQ(r.answer.error(), "Photo search is unavailable: unable to open database file") << name;
  }
}

}  // namespace
}  // namespace tarnwick
