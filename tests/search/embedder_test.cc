#include "search/embedder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <numeric>

#include "search/catalogue.h"
#include "search/model_check.h"
#include "search/search_model_fixture.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0f);
}

SearchModelState model_state(SearchState& search) {
  std::lock_guard hold(search.model_mutex);
  return search.model;
}

// Overwrites one byte in the middle, keeping the size (and moving the modification time).
void damage(const fs::path& file) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekg(static_cast<std::streamoff>(fs::file_size(file) / 2));
  char c = 0;
  out.get(c);
  out.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
  out.put(static_cast<char>(c ^ 0x5a));
}

TEST(SearchEmbedder, QueriesAndPhotosOfOneColourLieClose) {
  TempDir dir;
  auto search = testing::open_tiny_search(dir.path(), true);
  auto embedder = load_search_embedder(*search);
  ASSERT_TRUE(embedder) << embedder.error().text();

  fs::create_directories(dir / "thumbs");  // the index worker makes it before the first photo
  testing::write_colour_jpeg(dir / "red.jpg", 230, 20, 25);
  testing::write_colour_jpeg(dir / "green.jpg", 20, 210, 30);
  auto red_photo = embed_photo(**embedder, dir / "red.jpg", dir / "thumbs" / "1.jpg");
  ASSERT_TRUE(red_photo) << red_photo.error().text();
  auto green_photo = embed_photo(**embedder, dir / "green.jpg", dir / "thumbs" / "2.jpg");
  ASSERT_TRUE(green_photo) << green_photo.error().text();
  EXPECT_TRUE(fs::is_regular_file(dir / "thumbs" / "1.jpg"));
  EXPECT_EQ(red_photo->size(), 512u);
  EXPECT_NEAR(dot(*red_photo, *red_photo), 1.0f, 1e-5f);

  auto red = embed_query(**embedder, "  red dress ");
  ASSERT_TRUE(red) << red.error().text();
  auto green = embed_query(**embedder, "green");
  ASSERT_TRUE(green) << green.error().text();
  EXPECT_GT(dot(*red, *red_photo), 0.5f);
  EXPECT_LT(dot(*red, *green_photo), 0.0f);
  EXPECT_GT(dot(*green, *green_photo), 0.5f);
  // A word the model does not know has no direction.
  auto unknown = embed_query(**embedder, "wedding");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(dot(*unknown, *unknown), 0.0f);
  EXPECT_TRUE(verified_marker_matches(search->model_dir, search->spec));
}

TEST(SearchEmbedder, AMissingFileAsksForTheDownloadWithoutHashing) {
  TempDir dir;
  auto search = testing::open_tiny_search(dir.path(), true);
  fs::remove(search->model_dir / "onnx" / "vision_encoder_q4.onnx_data");
  auto embedder = load_search_embedder(*search);
  ASSERT_FALSE(embedder);
  EXPECT_EQ(embedder.error().text(), "Download the search model first");
  EXPECT_FALSE(fs::exists(search->model_dir / kVerifiedMarker));
}

// A file damaged at the same size is caught by its digest before it is ever used, also one
// whose damage would still load (weights), and the model goes back to "not installed".
TEST(SearchEmbedder, AFileDamagedAtTheSameSizeIsRemovedAndNeverUsed) {
  for (std::string_view name : {"tokenizer.json", "onnx/model_q4.onnx_data"}) {
    TempDir dir;
    auto search = testing::open_tiny_search(dir.path(), true);
    damage(search->model_dir / fs::path(name));
    auto embedder = load_search_embedder(*search);
    ASSERT_FALSE(embedder) << name;
    EXPECT_EQ(embedder.error().text(),
              fmt::format("The search model was damaged and has been removed. Download it again. ({} didn't match "
                          "its published checksum)",
                          name));
    EXPECT_FALSE(fs::exists(search->model_dir / fs::path(name)));
    EXPECT_EQ(model_state(*search), SearchModelState(SearchModelNotInstalled{search_model_total(search->spec)}));
    EXPECT_EQ(load_search_embedder(*search).error().text(), "Download the search model first");
  }
}

// Checked once, the files are not hashed again at the next start; damaged after that check,
// they are.
TEST(SearchEmbedder, TheCheckIsRememberedUntilAFileChanges) {
  TempDir dir;
  {
    auto search = testing::open_tiny_search(dir.path(), true);
    ASSERT_TRUE(load_search_embedder(*search));
  }
  auto search = testing::open_tiny_search(dir.path(), false);
  EXPECT_TRUE(verified_marker_matches(search->model_dir, search->spec));
  damage(search->model_dir / "onnx" / "model_q4.onnx_data");
  EXPECT_FALSE(verified_marker_matches(search->model_dir, search->spec));
  auto embedder = load_search_embedder(*search);
  ASSERT_FALSE(embedder);
  EXPECT_TRUE(embedder.error().text().starts_with("The search model was damaged"));
}

// A file changed after its check keeps no part of that check, even at the same size and with
// its old modification time: it is hashed again before it loads, and damaged it is never run.
TEST(SearchEmbedder, AFileReplacedWithItsOldSizeAndTimeIsCheckedAgainBeforeItLoads) {
  struct Case {
    const char* name;
    bool by_rename;  // else rewritten in place
  };
  for (const Case c : {Case{"rewritten in place", false}, Case{"replaced by a rename", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto search = testing::open_tiny_search(dir.path(), true);
      ASSERT_TRUE(load_search_embedder(*search));
    }
    auto search = testing::open_tiny_search(dir.path(), false);
    const fs::path weights = search->model_dir / "onnx" / "model_q4.onnx_data";
    const auto time = fs::last_write_time(weights);
    if (c.by_rename) {
      const fs::path swap = search->model_dir / "swap";
      fs::copy_file(weights, swap);
      damage(swap);
      fs::last_write_time(swap, time);
      fs::rename(swap, weights);
    } else {
      damage(weights);
      fs::last_write_time(weights, time);
    }
    EXPECT_FALSE(verified_marker_matches(search->model_dir, search->spec));
    auto embedder = load_search_embedder(*search);
    ASSERT_FALSE(embedder) << "a file that was never checked was loaded";
    EXPECT_TRUE(embedder.error().text().starts_with("The search model was damaged")) << embedder.error().text();
  }
}

TEST(SearchEmbedder, FilesWithoutPublishedDigestsAreNeverRun) {
  TempDir dir;
  testing::install_tiny_search_model(dir / "models" / kSearchModelFolder);
  models::ModelSpec spec = testing::tiny_search_model_spec();
  for (auto& file : spec.files) file.sha256.clear();
  auto search = open_search_db(testing::test_onnxruntime_library(), dir.path(), dir / "cache", spec);
  ASSERT_TRUE(search);
  auto embedder = load_search_embedder(**search);
  ASSERT_FALSE(embedder);
  EXPECT_EQ(embedder.error().text(),
            "The search model's published checksums aren't known to this build, so it can't be used");
  EXPECT_TRUE(fs::exists((*search)->model_dir / "tokenizer.json"));
}

TEST(SearchEmbedder, CallersAtTheSameTimeShareOneModel) {
  TempDir dir;
  auto search = testing::open_tiny_search(dir.path(), true);
  auto first = std::async(std::launch::async, [&] { return load_search_embedder(*search); });
  auto second = std::async(std::launch::async, [&] { return load_search_embedder(*search); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  // Two first queries make one query session.
  auto q1 = std::async(std::launch::async, [&] { return embed_query(**a, "blue"); });
  auto q2 = std::async(std::launch::async, [&] { return embed_query(**a, "blue"); });
  ASSERT_TRUE(q1.get() && q2.get());
  EXPECT_EQ((*a)->query_session.use_count(), 1);
}

TEST(SearchEmbedder, ARunWithoutTheEmbeddingOutputFails) {
  TempDir dir;
  auto search = testing::open_tiny_search(dir.path(), true);
  auto embedder = load_search_embedder(*search);
  ASSERT_TRUE(embedder);
  // The vision encoder has no "sentence_embedding": the runtime's refusal comes back worded.
  const std::int64_t ids[] = {2, 1};
  auto out = embed_text_and_image(*(*embedder)->vision_session, (*embedder)->vision_mutex, ids, nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("Embedding failed: ")) << out.error().text();
}

}  // namespace
}  // namespace tarnwick
