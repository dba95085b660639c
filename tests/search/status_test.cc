#include "search/status.h"

#include <gtest/gtest.h>

#include "app/search_commands.h"
#include "search/index_store.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using testing::TempDir;

TEST(SearchStatusJson, EveryVariantHasItsExactShape) {
  struct Case {
    SearchModelState model;
    IndexState index;
    std::string text;
  };
  const Case cases[] = {
      {SearchModelNotInstalled{315807148}, IndexIdle{},
       R"({"model":{"state":"notInstalled","size":315807148},"index":{"state":"idle"},"folders":[]})"},
      {SearchModelDownloading{1024, 315807148}, IndexScanning{},
       R"({"model":{"state":"downloading","done":1024,"total":315807148},"index":{"state":"scanning"},"folders":[]})"},
      {SearchModelReady{}, IndexIndexing{3, 70, 412},
       R"({"model":{"state":"ready"},"index":{"state":"indexing","done":3,"total":70,"perPhotoMs":412},"folders":[]})"},
      {SearchModelFailed{"Download cancelled"}, IndexPaused{5, 9},
       R"({"model":{"state":"failed","message":"Download cancelled"},"index":{"state":"paused","done":5,"total":9},"folders":[]})"},
      {SearchModelReady{}, IndexFailed{"disk I/O error"},
       R"({"model":{"state":"ready"},"index":{"state":"failed","message":"disk I/O error"},"folders":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_search_status({c.model, c.index, {}}), c.text);
  }
}

TEST(SearchStatusJson, FoldersKeepTheirKeyOrderAndMessagesAreEscaped) {
  const std::string message = "a \"quoted\" \\ path\nnext line";
  SearchStatus status{SearchModelReady{}, IndexFailed{message},
                      {{4, "/home/ann/Photos", 10, 7, 2}, {9, "/home/ann/Wedding", 0, 0, 0}}};
  const std::string text = serialize_search_status(status);
  EXPECT_EQ(text,
            R"({"model":{"state":"ready"},"index":{"state":"failed","message":"a \"quoted\" \\ path\nnext line"},)"
            R"("folders":[{"id":4,"path":"/home/ann/Photos","photos":10,"indexed":7,"failed":2},)"
            R"({"id":9,"path":"/home/ann/Wedding","photos":0,"indexed":0,"failed":0}]})");
  auto back = parse_json_strict(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["index"]["message"], message);
}

TEST(SearchStatusSnapshot, CarriesBothStatesAndTheFolders) {
  TempDir dir;
  auto search = open_search_db({}, dir.path(), dir / "cache");
  ASSERT_TRUE(search);
  auto& s = **search;

  // Right after opening: no model files, idle, no folders.
  auto fresh = search_status_snapshot(s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(serialize_search_status(*fresh),
            R"({"model":{"state":"notInstalled","size":315807148},"index":{"state":"idle"},"folders":[]})");

  ASSERT_TRUE(add_search_folder(s, "/srv/photos"));
  set_index_state(s, IndexPaused{1, 2});
  auto later = search_status_snapshot(s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->index, IndexState(IndexPaused{1, 2}));
  ASSERT_EQ(later->folders.size(), 1u);
  EXPECT_EQ(later->folders[0], (FolderStats{1, "/srv/photos", 0, 0, 0}));

  // A broken connection fails the snapshot rather than reporting no folders.
  (void)s.with_conn([](db::Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  auto broken = search_status_snapshot(s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "search index mutex poisoned");
}

TEST(SearchStatusSnapshot, WithoutSearchTheStatusCarriesTheStartUpReason) {
  std::variant<std::shared_ptr<SearchState>, std::string> unavailable = std::string("unable to open database file");
  auto status = read_search_status(unavailable);
  ASSERT_TRUE(status);
  EXPECT_EQ(serialize_search_status(*status),
            R"({"model":{"state":"failed","message":"Photo search couldn't start: unable to open database file"},)"
            R"("index":{"state":"idle"},"folders":[]})");
}

TEST(VectorsCache, InvalidatingDropsTheListButNotACopyInUse) {
  TempDir dir;
  auto search = open_search_db({}, dir.path(), dir / "cache");
  ASSERT_TRUE(search);
  auto list = std::make_shared<const std::vector<PhotoVector>>(std::vector<PhotoVector>{{1, {1.0f}}});
  (*search)->vectors = list;
  invalidate_vectors_cache(**search);
  EXPECT_EQ((*search)->vectors, nullptr);
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace tarnwick
