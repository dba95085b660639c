/*
 * Checks the two steps around the text model: turning a query into token ids and turning the
 * model's output into a unit vector. The query tests compare query_token_ids with the plain
 * tokenizer run on the prefixed text, using a fixture vocabulary to look up expected ids.
 */
#include "search/text_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/json.h"

namespace tarnwick {
namespace {

const std::filesystem::path kGemmaLike = std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/search/fixtures/gemma_like.json";

struct Fixture {
  Tokenizer tokenizer;
  Json vocab;
};

Fixture gemma_like() {
  std::ifstream in(kGemmaLike, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto tokenizer = Tokenizer::parse(text.str());
  // A gtest ASSERT can't be used in a function that returns a value, so a bad fixture throws and
  // fails the calling test.
  if (!tokenizer) throw std::runtime_error(tokenizer.error());
  return {std::move(*tokenizer), Json::parse(text.str())["model"]["vocab"]};
}

TEST(QueryTokens, TheTrimmedQueryFollowsThePrefixWithNothingAfterIt) {
  auto f = gemma_like();
  // The ends carry a tab, a line break and the ideographic space U+3000, so trimming only ASCII
  // blanks would not pass.
  auto ids = query_token_ids(f.tokenizer, " \t red dress\u3000\n ");
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, f.tokenizer.encode("task: search result | query: red dress")->ids);
  // Ends with the last word and the end token, where a space left behind would add a token.
  ASSERT_GE(ids->size(), 3u);
  EXPECT_EQ(ids->front(), f.vocab["<bos>"]);
  EXPECT_EQ((*ids)[ids->size() - 2], f.vocab["▁dress"]);
  EXPECT_EQ(ids->back(), f.vocab["<eos>"]);
}

TEST(QueryTokens, ALongQueryIsCutAndEndsWithTheEndId) {
  auto f = gemma_like();
  std::string query = "red";
  for (int i = 0; i < 300; ++i) query += " red";
  auto full = f.tokenizer.encode(std::string(kQueryPrefix) + query);
  ASSERT_TRUE(full);
  ASSERT_GT(full->ids.size(), 300u);
  auto ids = query_token_ids(f.tokenizer, query);
  ASSERT_TRUE(ids) << ids.error().text();
  // The 301 words are cut to 256 ids: the first 255 of the full encoding, then the end id in the
  // last place.
  ASSERT_EQ(ids->size(), 256u);
  EXPECT_EQ(std::vector<std::int64_t>(ids->begin(), ids->begin() + 255),
            std::vector<std::int64_t>(full->ids.begin(), full->ids.begin() + 255));
  // Shows that the cut fell inside the words: the full encoding has a word where the shortened one
  // has its end id.
  EXPECT_EQ(full->ids[255], f.vocab["▁red"]);
  EXPECT_EQ(ids->back(), 1);
}

TEST(QueryTokens, AQueryTheTokenizerRefusesGivesTheSentence) {
  auto f = gemma_like();
  auto ids = query_token_ids(f.tokenizer, "red \xff dress");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().text(), "Couldn't read the search: the text is not valid UTF-8");
}

TEST(NormalizeEmbedding, CutsToTheFirst512AndScalesToUnitLength) {
  // The 100s after position 512 would swamp the length if they were counted. Without them the norm
  // is 2 * sqrt(512), so each 2 becomes 1 / sqrt(512), about 0.044.
  std::vector<float> long_list(768, 100.0f);
  std::fill(long_list.begin(), long_list.begin() + 512, 2.0f);
  const float share = 1.0f / std::sqrt(512.0f);
  struct Case {
    const char* what;
    std::vector<float> in;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {"three four five", {3.0f, 4.0f}, {0.6f, 0.8f}},
      {"zeros stay zeros", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {"empty stays empty", {}, {}},
      {"a norm below the floor is divided by the floor", {1e-8f, 0.0f}, {1e-8f / 1.1920929e-7f, 0.0f}},
      {"only the first 512 count", long_list, std::vector<float>(512, share)},
  };
  for (const auto& c : cases) {
    auto out = normalize_embedding(c.in);
    ASSERT_EQ(out.size(), c.out.size()) << c.what;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << c.what << " at " << i;
  }
}

}  // namespace
}  // namespace tarnwick
