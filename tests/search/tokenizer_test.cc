/*
 * Compares the tokenizer with a reference implementation and checks what it refuses to load or
 * encode. The golden test runs a Node script on the same fixtures and texts and expects equal ids
 * and masks, so it needs node on the path and the script's package installed. The load tests start
 * from one small valid file, break it in a single place each time and expect the exact error
 * sentence. The encode test shows that some faults only surface once a text needs the missing
 * piece.
 */
#include "search/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "util/json.h"
#include "testing/files.h"

namespace tarnwick {
namespace {

using tarnwick::testing::read_text;

// The build passes the source directory in as a macro, so the fixtures and the script are found
// whatever directory the test runs from.
const std::filesystem::path kSource = TARNWICK_SOURCE_DIR;
const std::filesystem::path kFixtures = kSource / "tests/search/fixtures";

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
    "red   dress\n\n\ntable\ttab",
};

// The reference library's ids for the texts, computed now by the npm `tokenizers` package.
Json reference_encodings(const std::filesystem::path& fixture, const testing::TempDir& dir) {
  Json request = {{"tokenizer", fixture.string()}, {"texts", kTexts}};
  // The stream is a temporary and closes at the end of this statement, so the whole request is on
  // disk before the script reads it.
  std::ofstream(dir / "request.json") << request.dump();
  // The paths are wrapped in single quotes for the shell, which copes with spaces but not with a
  // single quote inside a path.
  std::string command = "node '" + (kSource / "tests/search/tokenizer_golden.mjs").string() + "' '" +
                        (dir / "request.json").string() + "' '" + (dir / "answer.json").string() + "'";
  int status = std::system(command.c_str());
  if (status != 0) {
    ADD_FAILURE() << "the reference tokenizer failed: " << command;
    // An empty list makes the size check in the caller stop the test there, before it indexes
    // answers that do not exist.
    return Json::array();
  }
  return Json::parse(read_text(dir / "answer.json"));
}

// Carries no state; TEST_P needs a class of its own to hang the fixture names on. Each name is a
// file in the fixtures directory without its .json ending.
class TokenizerGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(TokenizerGolden, IdsAndMaskMatchTheReferenceLibrary) {
  testing::TempDir dir;
  auto fixture = kFixtures / (GetParam() + ".json");
  Json expected = reference_encodings(fixture, dir);
  // Must come before the loop, which reads expected[i] for each text and relies on the answers
  // being in the same order as the texts.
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

// A small file every part of which this reader knows; each refusal case changes one thing.
Json valid_file() {
  // Small enough to encode by hand: a space becomes "_", the text is split in front of each "_",
  // the one merge joins "a" and "b" into id 5, and the template puts "<s>" (id 0) first.
  return Json::parse(R"({
    "added_tokens": [{"id": 0, "content": "<s>", "single_word": false, "lstrip": false,
                      "rstrip": false, "normalized": false, "special": true}],
    "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "_"},
    "pre_tokenizer": {"type": "Split", "pattern": {"String": "_"}, "behavior": "MergedWithNext",
                      "invert": false},
    "post_processor": {"type": "TemplateProcessing",
                       "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                  {"Sequence": {"id": "A", "type_id": 0}}],
                       "pair": [],
                       "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]}}},
    "model": {"type": "BPE", "unk_token": "<unk>", "byte_fallback": false,
              "vocab": {"<s>": 0, "<unk>": 1, "_": 2, "a": 3, "b": 4, "ab": 5},
              "merges": ["a b"]}
  })");
}

// One way to spoil the valid file. The reason is the part of the message after the common opening,
// which the test adds itself.
struct Refusal {
  const char* what;
  Json patch;  // merged into the valid file; a null member is removed
  std::string reason;
};

TEST(TokenizerLoad, RefusesWhatItCannotEncodeFaithfully) {
  const std::vector<Refusal> cases = {
      {"no model", {{"model", nullptr}}, "tokenizer: missing field `model`"},
      {"no vocabulary", {{"model", {{"vocab", nullptr}}}}, "model: missing field `vocab`"},
      {"no merges", {{"model", {{"merges", nullptr}}}}, "model: missing field `merges`"},
      {"another model", {{"model", {{"type", "Unigram"}}}}, "the model `Unigram` is not supported (only BPE)"},
      {"dropout", {{"model", {{"dropout", 0.1}}}}, "model: BPE dropout is not supported"},
      {"subword prefix", {{"model", {{"continuing_subword_prefix", "##"}}}},
       "model: `continuing_subword_prefix` is not supported"},
      {"merge outside the vocabulary", {{"model", {{"merges", {"a b", "b a"}}}}},
       "model: the merge `b a` uses a token that is not in the vocabulary"},
      {"merge of one token", {{"model", {{"merges", {"ab"}}}}}, "model: the merge `ab` is not two tokens"},
      {"string id", {{"model", {{"vocab", {{"a", "3"}}}}}},
       "model: the id of `a`: invalid type: string \"3\", expected u32"},
      {"another normalizer", {{"normalizer", {{"type", "NFKC"}}}},
       "the normalizer `NFKC` is not supported (only Replace, Prepend and Sequence)"},
      {"normalizer inside a sequence",
       {{"normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "Lowercase"}}}}}}},
       "the normalizer `Lowercase` is not supported (only Replace, Prepend and Sequence)"},
      {"regex replace", {{"normalizer", {{"pattern", {{"String", nullptr}, {"Regex", "\\s+"}}}}}},
       "normalizer Replace: a Regex pattern is not supported, only a String pattern"},
      {"another pre-tokenizer", {{"pre_tokenizer", {{"type", "ByteLevel"}}}},
       "the pre_tokenizer `ByteLevel` is not supported (only Split and Sequence)"},
      {"inverted split", {{"pre_tokenizer", {{"invert", true}}}},
       "pre_tokenizer Split: an inverted split is not supported"},
      {"unknown split behaviour", {{"pre_tokenizer", {{"behavior", "Sideways"}}}},
       "pre_tokenizer Split: `behavior`: unknown variant `Sideways`, expected one of `Removed`, `Isolated`, "
       "`MergedWithPrevious`, `MergedWithNext`, `Contiguous`"},
      {"another post-processor", {{"post_processor", {{"type", "ByteLevel"}}}},
       "the post_processor `ByteLevel` is not supported (only TemplateProcessing)"},
      {"template names an unlisted token", {{"post_processor", {{"special_tokens", {{"<s>", nullptr}}}}}},
       "post_processor special_tokens: missing field `<s>`"},
      {"normalised added token",
       {{"added_tokens", {{{"id", 0}, {"content", "<s>"}, {"normalized", true}}}}},
       "added token `<s>`: `normalized` is not supported"},
      {"added token without an id", {{"added_tokens", {{{"content", "<s>"}}}}}, "added token: missing field `id`"},
      {"truncation of a second text", {{"truncation", {{"max_length", 8}, {"direction", "Right"},
                                                       {"strategy", "OnlySecond"}}}},
       "the truncation strategy `OnlySecond` is not supported (only LongestFirst and OnlyFirst)"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    Json file = valid_file();
    // A merge patch goes into objects key by key but replaces arrays whole. The regex case can
    // therefore change only the pattern and keep the type Replace, while the merges case has to
    // repeat "a b" beside the bad "b a".
    file.merge_patch(c.patch);
    // The same file name serves all cases, so the old content is truncated first; otherwise a
    // shorter file would keep the tail of a longer one. The temporary stream closes before the
    // load below.
    std::ofstream(dir / "tokenizer.json", std::ios::trunc) << file.dump();
    auto loaded = load_tokenizer(dir / "tokenizer.json");
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().text(), "The tokenizer couldn't load: " + c.reason) << c.what;
  }

  // The valid file itself loads, so each refusal above is the one change's doing.
  std::ofstream(dir / "tokenizer.json", std::ios::trunc) << valid_file().dump();
  auto loaded = load_tokenizer(dir / "tokenizer.json");
  ASSERT_TRUE(loaded) << loaded.error().text();
  // "ab a" becomes "ab_a" and splits into "ab" and "_a". The first merges to 5, the second has no
  // merge and stays 2 and 3, and the template adds the leading 0.
  EXPECT_EQ(loaded->encode("ab a")->ids, (std::vector<std::int64_t>{0, 5, 2, 3}));
}

TEST(TokenizerLoad, UnreadableFilesGiveTheSentence) {
  testing::TempDir dir;
  // The text stops after 36 characters, inside the vocabulary object, which is why the expected
  // message points at column 37, just past the end.
  std::ofstream(dir / "cut.json") << R"({"model": {"type": "BPE", "vocab": {)";
  // Both values are empty objects, so a reader that quietly kept one of them would complain about
  // a missing field in it instead of the repeated one.
  std::ofstream(dir / "twice.json") << R"({"model": {}, "model": {}})";
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir / "missing.json", "No such file or directory"},
      {dir.path(), "not a regular file"},
      {dir / "cut.json", "parse error at line 1, column 37: syntax error while parsing object key - unexpected "
                         "end of input; expected string literal"},
      {dir / "twice.json", "duplicate field `model`"},
  };
  // The directory itself is among the paths: it exists, so it must be turned down for its kind and
  // not reported as missing.
  for (const auto& [path, reason] : cases) {
    auto loaded = load_tokenizer(path);
    ASSERT_FALSE(loaded) << path;
    EXPECT_EQ(loaded.error().text(), "The tokenizer couldn't load: " + reason) << path;
  }
}

TEST(TokenizerEncode, RefusesTextItCannotCarry) {
  Json file = valid_file();
  // The unknown token is now a name the vocabulary lacks. Loading accepts that, and the fault
  // shows only when a character has to fall back on it.
  file["model"]["unk_token"] = "<missing>";
  auto tokenizer = Tokenizer::parse(file.dump());
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  EXPECT_EQ(tokenizer->encode("a\xff").error(), "the text is not valid UTF-8");
  // "c" is not in the vocabulary and byte fallback is off, so only the unknown token could stand
  // for it.
  EXPECT_EQ(tokenizer->encode("abc").error(), "the unknown token `<missing>` is not in the vocabulary");
  // The same tokenizer still encodes text that its vocabulary covers: 0 from the template, then 5
  // for the merged "ab".
  EXPECT_EQ(tokenizer->encode("ab")->ids, (std::vector<std::int64_t>{0, 5}));
}

}  // namespace
}  // namespace tarnwick
