#include "search/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwick {
namespace {

const std::filesystem::path kSource = TARNWICK_SOURCE_DIR;
const std::filesystem::path kFixtures = kSource / "tests/search/fixtures";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Texts that reach every part of the three fixtures: spaces at the ends and doubled, added
// tokens inside the text, characters only byte fallback or the unknown token can carry, merges
// that compete for the same characters, and texts long enough to be cut.
const std::vector<std::string> kTexts = {
    "task: search result | query: red dress",
    "  red  dress  ",
    "",
    " ",
    "first dance",
    "rings on the table...",
    "grandmother laughing",
    "Grandmother LAUGHING",
    "日本の結婚式",
    "café é é",
    "👰🏻\u200d♀️ 💍💍 and 😀x",
    "<bos>red<eos>dress",
    "<start_of_image><start_of_image>image",
    "a<sep>b<sep> <sep>",
    "aaaaa abababab aaa",
    "::: ||| ... .. .",
    "\tnew\nline\u00a0here\r\n",
    "red dress rings table laughing grandmother first dance red dress the table rings",
    "esses seas ease",
};

// The reference library's ids for the texts, computed now by the npm `tokenizers` package.
Json reference_encodings(const std::filesystem::path& fixture, const testing::TempDir& dir) {
  Json request = {{"tokenizer", fixture.string()}, {"texts", kTexts}};
  std::ofstream(dir / "request.json") << request.dump();
  std::string command = "node '" + (kSource / "tests/search/tokenizer_golden.mjs").string() + "' '" +
                        (dir / "request.json").string() + "' '" + (dir / "answer.json").string() + "'";
  int status = std::system(command.c_str());
  if (status != 0) {
    ADD_FAILURE() << "the reference tokenizer failed: " << command;
    return Json::array();
  }
  return Json::parse(read_text(dir / "answer.json"));
}

class TokenizerGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(TokenizerGolden, IdsAndMaskMatchTheReferenceLibrary) {
  testing::TempDir dir;
  auto fixture = kFixtures / (GetParam() + ".json");
  Json expected = reference_encodings(fixture, dir);
  ASSERT_EQ(expected.size(), kTexts.size());
  auto tokenizer = load_tokenizer(fixture);
  ASSERT_TRUE(tokenizer) << tokenizer.error().text();
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    auto ours = tokenizer->encode(kTexts[i]);
    ASSERT_TRUE(ours) << kTexts[i] << ": " << ours.error();
    EXPECT_EQ(ours->ids, expected[i]["ids"].get<std::vector<std::int64_t>>()) << "text: " << kTexts[i];
    EXPECT_EQ(ours->attention_mask, expected[i]["attention_mask"].get<std::vector<std::int64_t>>())
        << "text: " << kTexts[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TokenizerGolden, ::testing::Values("gemma_like", "llama_like", "plain_splits"));

}  // namespace
}  // namespace tarnwick
