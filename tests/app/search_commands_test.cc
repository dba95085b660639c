#include "app/search_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "search/index_store.h"
#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

class SearchCommandsTest : public tarnwick::testing::AppFixture {};

TEST_F(SearchCommandsTest, StatusAnswersTheRecordAndTheEventCarriesTheSame) {
  auto search = std::get<std::shared_ptr<SearchState>>(state_->search);
  ASSERT_TRUE(add_search_folder(*search, "/srv/photos"));

  auto r = call("search_status");
  ASSERT_TRUE(r.accepted);
  ASSERT_TRUE(r.answer) << r.answer.error();
  const std::string expected =
      R"({"model":{"state":"notInstalled","size":315807148},"index":{"state":"idle"},)"
      R"("folders":[{"id":1,"path":"/srv/photos","photos":0,"indexed":0,"failed":0}]})";
  EXPECT_EQ(r.answer->dump(), expected);

  auto snapshot = search_status_snapshot(*search);
  ASSERT_TRUE(snapshot);
  emit_search_status(handle_, *snapshot);
  ASSERT_EQ(handle_.events.size(), 1u);
  EXPECT_EQ(handle_.events[0].first, "search-status");
  EXPECT_EQ(handle_.events[0].second.dump(), expected);
}

TEST_F(SearchCommandsTest, DownloadWithoutAHubHostFailsAtTheFirstFile) {
  // No catalogue data names the hub: the search model's files have no source.
  auto r = call("search_download_model");
  ASSERT_TRUE(r.accepted);
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "Couldn't download onnx/model_q4.onnx");
  auto status = search_status_snapshot(*std::get<std::shared_ptr<SearchState>>(state_->search));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->model, SearchModelState(SearchModelFailed{"Couldn't download onnx/model_q4.onnx"}));
}

// search.db that cannot be opened: the rest starts, the status shows why, and the other
// search commands refuse with the reason.
class SearchUnavailableTest : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data");
    // A folder in its place: no damaged file, which would be set aside, but one SQLite cannot open.
    std::filesystem::create_directories(dir_ / "data" / "search.db");
    AppFixture::SetUp();
  }
};

TEST_F(SearchUnavailableTest, StatusReportsWhyPhotoSearchCouldNotStart) {
  auto r = call("search_status");
  ASSERT_TRUE(r.accepted);
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_EQ(r.answer->dump(),
            R"({"model":{"state":"failed","message":"Photo search couldn't start: unable to open database file"},)"
            R"("index":{"state":"idle"},"folders":[]})");

  auto search = search_or_unavailable(*state_);
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().text(), "Photo search is unavailable: unable to open database file");

  auto download = call("search_download_model");
  ASSERT_TRUE(download.accepted);
  ASSERT_FALSE(download.answer);
  EXPECT_EQ(download.answer.error(), "Photo search is unavailable: unable to open database file");
}

}  // namespace
}  // namespace tarnwick
