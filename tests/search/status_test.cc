/*
 * Pins down the JSON text a search status turns into, how a snapshot is read from the search
 * database, and what dropping the cached vectors does. The first tests build statuses by hand and
 * compare the whole text, so a renamed key or a changed key order fails them. The snapshot tests
 * open a database in a temporary directory, change it through the store's calls or plain SQL, and
 * read it back with search_status_snapshot. Steps within such a test build on each other: what one
 * stores, the next snapshot has to show.
 */
#include "search/status.h"

#include <gtest/gtest.h>

#include "app/search_commands.h"
#include "search/catalogue.h"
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
    // The empty braces are the folder list, which still has to appear as []. Selects are left out
    // here, and the expected texts then have no "selects" key at all.
    EXPECT_EQ(serialize_search_status({c.model, c.index, {}}), c.text);
  }
}

TEST(SearchStatusJson, FoldersKeepTheirKeyOrderAndMessagesAreEscaped) {
  // Holds a quote, a backslash and a line break, the characters that would break the JSON string
  // if they were copied in unescaped.
  const std::string message = "a \"quoted\" \\ path\nnext line";
  SearchStatus status{SearchModelReady{}, IndexFailed{message},
                      {{4, "/home/ann/Photos", 10, 7, 2}, {9, "/home/ann/Wedding", 0, 0, 0}}};
  const std::string text = serialize_search_status(status);
  EXPECT_EQ(text,
            R"({"model":{"state":"ready"},"index":{"state":"failed","message":"a \"quoted\" \\ path\nnext line"},)"
            R"("folders":[{"id":4,"path":"/home/ann/Photos","photos":10,"indexed":7,"failed":2},)"
            R"({"id":9,"path":"/home/ann/Wedding","photos":0,"indexed":0,"failed":0}]})");
  // Comparing text alone would accept an escape that merely looks right; parsing it again shows
  // that a reader gets the original message back.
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
  // The state is set by hand, with no worker running, so the snapshot must take it from the search
  // state and not from counting rows.
  set_index_state(s, IndexPaused{1, 2});
  auto later = search_status_snapshot(s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->index, IndexState(IndexPaused{1, 2}));
  ASSERT_EQ(later->folders.size(), 1u);
  // The first folder of a new database gets id 1, and its three counts are zero because nothing
  // has scanned it yet.
  EXPECT_EQ(later->folders[0], (FolderStats{1, "/srv/photos", 0, 0, 0}));

  // A broken connection fails the snapshot rather than reporting no folders.
  (void)s.with_conn([](db::Connection&) -> Result<void> { throw std::runtime_error("boom"); });
  // The exception did not leave with_conn, but it marked the connection as unusable, so this later
  // and unrelated read fails with the poisoned message.
  auto broken = search_status_snapshot(s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "search index mutex poisoned");
}

// "Photos searchable" counts what a search finds: a select found by its vector or by the words of
// its moment and reason counts as much as an indexed photo of a folder; one with neither, or with
// only an older model's vector, is not found and does not count.
TEST(SearchStatusSnapshot, CountsTheSelectsASearchCanFind) {
  TempDir dir;
  auto search = open_search_db({}, dir.path(), dir / "cache");
  ASSERT_TRUE(search);
  auto& s = **search;
  // The length 4 has to be given: the literal begins with a zero byte, and without a length the
  // string would end there and be empty.
  const std::string vector = std::string(4, '\0') + std::string("\x00\x00\x80\x3f", 4);
  auto added = s.with_conn([&](db::Connection& c) -> Result<void> {
    struct Row {
      std::int64_t file_id;
      std::optional<std::string> moment, why, model;
    };
    const Row rows[] = {
        {1, std::nullopt, std::nullopt, std::string(kSearchModelId)},  // its vector
        {2, "first-dance", std::nullopt, std::nullopt},                  // its words
        {3, std::nullopt, "A clean frame.", std::nullopt},
        {4, std::nullopt, std::nullopt, std::nullopt},                   // waiting, no words
        {5, "", " ", "an-older-model@0000000"},                          // a vector no query reads
    };
    for (const Row& r : rows) {
      // ?4 decides two columns: with no model the embedding stays NULL as well, so a row has both
      // or neither. ?1 is used twice, which makes the path of file 3 '/x/3.jpg'. The cast stores
      // the bound string as a blob.
      auto done = c.run(
          "INSERT INTO selects (job_id, file_id, job_name, path, size, modified, moment, why, embedding, model) "
          "VALUES ('job-1', ?1, 'Smith Wedding', '/x/' || ?1 || '.jpg', 1, 1, ?2, ?3, "
          "CASE WHEN ?4 IS NULL THEN NULL ELSE CAST(?5 AS BLOB) END, ?4)",
          r.file_id, r.moment, r.why, r.model, vector);
      if (!done) return done;
    }
    return {};
  });
  ASSERT_TRUE(added) << added.error().text();

  auto status = search_status_snapshot(s);
  ASSERT_TRUE(status) << status.error().text();
  // Five rows, of which 1, 2 and 3 count. Row 4 has neither vector nor words; row 5 has an empty
  // moment, a reason of one space and a vector under another model's name.
  EXPECT_EQ(status->selects, (SelectsStats{5, 3}));
  EXPECT_EQ(serialize_search_status(*status),
            R"({"model":{"state":"notInstalled","size":315807148},"index":{"state":"idle"},"folders":[],)"
            R"("selects":{"photos":5,"searchable":3}})");
}

TEST(SearchStatusSnapshot, WithoutSearchTheStatusCarriesTheStartUpReason) {
  // The variant holds the start-up error in place of a search state. read_search_status still
  // succeeds and turns the text into a failed model state.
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
  auto list = std::make_shared<const PhotoMatrix>(std::vector<PhotoVector>{{1, {1.0f}}});
  (*search)->vectors = list;
  invalidate_vectors_cache(**search);
  EXPECT_EQ((*search)->vectors, nullptr);
  // The cache and this test share ownership of the matrix, so clearing the cache's pointer leaves
  // a search that already took a copy with its data intact.
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace tarnwick
