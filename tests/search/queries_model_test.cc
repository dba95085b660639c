// Queries through the tiny search model and the real ONNX Runtime: photos indexed the way the
// worker does it, then found by text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/embedder.h"
#include "search/index_store.h"
#include "search/queries.h"
#include "search/search_model_fixture.h"
#include "search/selects_search.h"
#include "search/status.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The search state stays null until open() has run, so each test calls it first and says whether
// the model files are there. Each test gets its own folder and database.
class ModelQueries : public ::testing::Test {
 protected:
  void open(bool installed) {
    search_ = testing::open_tiny_search(dir_.path(), installed);
    ASSERT_TRUE(search_);
    // add_photo writes folder_id 1 by hand, which counts on this being the first folder added to a
    // new database.
    ASSERT_TRUE(add_search_folder(*search_, (dir_ / "photos").string()));
    fs::create_directories(dir_ / "photos");
  }

  // A photo of one colour, with its row; not yet embedded.
  std::int64_t add_photo(const std::string& name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const fs::path path = dir_ / "photos" / name;
    testing::write_colour_jpeg(path, r, g, b);
    std::int64_t id = 0;
    auto added = search_->with_conn([&](db::Connection& c) -> Result<void> {
      if (auto ins = c.run("INSERT INTO photos (folder_id, path, size, modified) VALUES (1, ?, 1, 1)", path.string());
          !ins)
        return ins;
      id = c.last_insert_rowid();
      return {};
    });
    // An ASSERT cannot be used in a helper that returns a value, so a failed insert is recorded
    // here and the caller gets id 0.
    EXPECT_TRUE(added) << added.error().text();
    return id;
  }

  // What the index worker does for one row: the photo's vector and thumbnail, then the store.
  void index_photo(std::int64_t id) {
    auto embedder = load_search_embedder(*search_);
    ASSERT_TRUE(embedder) << embedder.error().text();
    auto path = hit_path(*search_, id);
    ASSERT_TRUE(path);
    // The thumbnail is named after the row id, which is how a query later finds it: row 3 gets
    // 3.jpg in this folder.
    fs::create_directories(search_->thumbs_dir);
    auto vector = embed_photo(**embedder, *path, search_->thumbs_dir / fmt::format("{}.jpg", id));
    ASSERT_TRUE(vector) << vector.error().text();
    ASSERT_TRUE(store_photo_embedding(*search_, id, *vector));
  }

  // Gives the ids best first. A failed query also gives an empty list, but the EXPECT has already
  // failed the test by then, so the two cannot be confused.
  std::vector<std::int64_t> found(std::string_view query) {
    auto hits = query_photos(*search_, query);
    EXPECT_TRUE(hits) << hits.error().text();
    std::vector<std::int64_t> ids;
    if (hits) {
      for (const auto& h : *hits) ids.push_back(h.id);
    }
    return ids;
  }

  // Declared before the search state so that it is destroyed after it: the fixture lets go of the
  // database before the folder under it goes.
  TempDir dir_;
  std::shared_ptr<SearchState> search_;
};

TEST_F(ModelQueries, EachColourFindsItsPhotoFirst) {
  open(true);
  const auto red = add_photo("red.jpg", 220, 20, 20);
  const auto green = add_photo("green.jpg", 20, 200, 30);
  const auto blue = add_photo("blue.jpg", 20, 30, 220);
  for (auto id : {red, green, blue}) index_photo(id);

  // The spaces around blue check that the query is trimmed on the way to the real model too.
  const std::pair<std::string, std::int64_t> cases[] = {{"red", red}, {"green", green}, {"  blue ", blue}};
  for (const auto& [query, first] : cases) {
    auto hits = query_photos(*search_, query);
    ASSERT_TRUE(hits) << hits.error().text();
    // An ASSERT, because the lines below read the first hit and would run past the end of an empty
    // list.
    ASSERT_FALSE(hits->empty()) << query;
    EXPECT_EQ((*hits)[0].id, first) << query;
    EXPECT_EQ((*hits)[0].thumb, (search_->thumbs_dir / fmt::format("{}.jpg", first)).string());
  }
}

TEST_F(ModelQueries, PhotosIndexedDuringAPassAreFoundOnceTheCacheIsEmptied) {
  open(true);
  const auto red = add_photo("red.jpg", 220, 20, 20);
  const auto green = add_photo("green.jpg", 20, 200, 30);
  index_photo(red);
  EXPECT_EQ(found("red"), std::vector<std::int64_t>{red});

  // The search for red above has already loaded the vectors, so this row reaches the database but
  // not the list that queries score.
  index_photo(green);
  EXPECT_EQ(found("green"), std::vector<std::int64_t>{});  // still the cached list
  invalidate_vectors_cache(*search_);  // what the worker does every 50 photos
  auto now = found("green");
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now[0], green);
}

TEST_F(ModelQueries, WithoutTheModelPhotoSearchSaysSoAndTheSelectsAnswerByWords) {
  open(false);
  // A blank query is answered before the model is looked for, so it succeeds with no hits where a
  // real word gets the error below.
  auto blank = query_photos(*search_, " \t");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto missing = query_photos(*search_, "red");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Download the search model first");

  auto added = search_->with_conn([](db::Connection& c) {
    return c.exec(R"sql(INSERT INTO selects (job_id, file_id, job_name, path, size, modified, moment)
                        VALUES ('job', 3, 'Job', '/w/Selects/a.jpg', 1, 1, 'first dance'))sql");
  });
  ASSERT_TRUE(added);
  // The embedder handed over here cannot work without the model. The stored moment differs from
  // the query only in case, and that match by words alone earns the full score of 1 and is not
  // weak.
  auto selects = search_select_hits(*search_, "First Dance", model_query_embedder(*search_));
  ASSERT_TRUE(selects) << selects.error().text();
  ASSERT_EQ(selects->size(), 1u);
  EXPECT_EQ((*selects)[0].score, 1.0f);
  EXPECT_FALSE((*selects)[0].weak);
}

}  // namespace
}  // namespace tarnwick
