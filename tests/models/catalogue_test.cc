/*
 * Checks how the list of downloadable models is built from three inputs: the built-in facts, JSON
 * text laid over them, and a JSON file named by an environment variable. The built-in specs carry
 * names, sizes and notices but no digests or addresses; the data adds those, and may replace a
 * size. Data with a fault gives an error whose sentence is compared word for word, so a change of
 * wording in the catalogue code must be made here too. Specs are found by index, so their order
 * (cull, judge, search) is part of what is checked.
 */
#include "models/catalogue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnwick::models {
namespace {

// Has the form of a SHA-256, 64 lower-case hexadecimal characters, and stands for no real content:
// these tests parse digests but hash nothing.
const std::string kDigest(64, 'a');

TEST(ModelCatalogue, BuiltInFactsWithoutHostsOrDigests) {
  const auto specs = built_in_catalogue();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].id, kCullModelId);
  EXPECT_EQ(specs[1].id, kJudgeModelId);
  ASSERT_EQ(specs[0].files.size(), 1u);
  EXPECT_EQ(specs[0].files[0].name, "model.onnx");
  EXPECT_EQ(specs[0].files[0].size, 88'532'934u);
  ASSERT_EQ(specs[1].files.size(), 2u);
  EXPECT_EQ(specs[1].files[0].name, "gemma-4-e4b-it-q4_0.gguf");
  EXPECT_EQ(specs[1].files[0].size, 4'590'807'392u);
  EXPECT_EQ(specs[1].files[1].name, "mmproj-gemma-4-e4b-it-bf16.gguf");
  EXPECT_EQ(specs[1].files[1].size, 991'552'256u);
  EXPECT_EQ(specs[2].id, kSearchModelId);
  ASSERT_EQ(specs[2].files.size(), 5u);
  for (const auto& spec : specs) {
    for (const auto& file : spec.files) {
      // An empty digest means unknown, not unchecked: model_pass ends in failure for such a file
      // instead of fetching it.
      EXPECT_TRUE(file.sha256.empty()) << file.name;
      EXPECT_TRUE(file.sources.empty()) << file.name;
    }
    // Three lines for the culling models, five for photo search's, each ended by a line feed.
    EXPECT_EQ(std::count(spec.notice.begin(), spec.notice.end(), '\n'), spec.id == kSearchModelId ? 5 : 3) << spec.id;
    EXPECT_TRUE(spec.notice.ends_with('\n'));
  }
}

TEST(ModelCatalogue, SearchModelComesFromTheHubOnlyAndIsNeverKeptInTheBackground) {
  // The hub host ends in a slash here and the expected address still has a single one, so a
  // trailing slash is dropped before the path is joined. The file's key uses the short revision
  // daa72c5, while the address needs the full 40-character one.
  const std::string text = R"({
    "updateHost": "https://models.test",
    "hubHost": "https://hub.test/",
    "files": {"embeddinggemma-2-q4@daa72c5/onnx/model_q4.onnx": {"sha256": ")" + kDigest + R"(", "size": 512}}
  })";
  auto specs = catalogue_from_data(text);
  ASSERT_TRUE(specs) << specs.error().text();
  const ModelSpec& search = (*specs)[2];
  ASSERT_EQ(search.id, kSearchModelId);
  EXPECT_EQ(search.files[0].sha256, kDigest);
  EXPECT_EQ(search.files[0].size, 512u);
  // One source although updateHost is given too: for this model the update host adds no address.
  EXPECT_EQ(search.files[0].sources,
            std::vector<std::string>{"https://hub.test/onnx-community/embeddinggemma-2-ONNX/resolve/"
                                     "daa72c51243991dfcaf9f9137d2c573d8f7790c0/onnx/model_q4.onnx"});
  EXPECT_TRUE(search.files[4].sha256.empty());  // not given: never made up
  // Addresses follow from the hosts alone, so a file that the data doesn't mention still gets its
  // source.
  EXPECT_EQ(search.files[4].sources.size(), 1u);
  EXPECT_TRUE(search.notice.starts_with("EmbeddingGemma 2, by Google DeepMind (https://hub.test/google/"))
      << search.notice;

  EXPECT_TRUE(kept_in_background(kCullModelId));
  EXPECT_TRUE(kept_in_background(kJudgeModelId));
  EXPECT_FALSE(kept_in_background(kSearchModelId));
}

TEST(ModelCatalogue, DataGivesHostsDigestsAndSizes) {
  // The first entry gives digest and size, the second a digest only, and the judge model's first
  // file has no entry, so the three ways of merging with the built-in facts are each seen once.
  const std::string text = R"({
    "updateHost": "https://models.test:8443/",
    "hubHost": "https://hub.test",
    "files": {
      "dinov2-small@8b1f705a/model.onnx": {"sha256": ")" + kDigest + R"(", "size": 4096},
      "gemma-4-e4b-it@a69f018d/mmproj-gemma-4-e4b-it-bf16.gguf": {"sha256": ")" + kDigest + R"("}
    }
  })";
  auto specs = catalogue_from_data(text);
  ASSERT_TRUE(specs) << specs.error().text();
  const auto& cull = (*specs)[0].files[0];
  EXPECT_EQ(cull.sha256, kDigest);
  EXPECT_EQ(cull.size, 4096u);
  // The order matters, since a download tries sources from first to last: the update host comes
  // before the hub. The two also differ in layout, with a short revision on one and a full
  // revision under onnx/ on the other.
  EXPECT_EQ(cull.sources, (std::vector<std::string>{
                              "https://models.test:8443/models/dinov2-small/8b1f705a/model.onnx",
                              "https://hub.test/onnx-community/dinov2-small/resolve/"
                              "8b1f705a3a7f6f062f6bdd21986c1583d3ef105d/onnx/model.onnx"}));
  const auto& judge = (*specs)[1].files;
  EXPECT_TRUE(judge[0].sha256.empty());  // not given: unknown, never made up
  EXPECT_EQ(judge[0].size, 4'590'807'392u);
  EXPECT_EQ(judge[1].sha256, kDigest);
  EXPECT_EQ(judge[1].size, 991'552'256u);  // size not given: the built-in one
  // Index 1 is the hub, after the update host. The hub's file name has capitals (E4B, BF16) where
  // the local name and the key are lower case, so the address can't be made from the key.
  EXPECT_EQ(judge[1].sources[1],
            "https://hub.test/ggml-org/gemma-4-E4B-it-GGUF/resolve/a69f018d7678a2b9f5e705f8903d6fb29b9b25dc/"
            "mmproj-gemma-4-E4B-it-BF16.gguf");
}

TEST(ModelCatalogue, OnlyTheUpdateHost) {
  auto specs = catalogue_from_data(R"({"updateHost": "https://127.0.0.1:9"})");
  ASSERT_TRUE(specs);
  // Without hubHost there is no second address: a missing host adds nothing, rather than an empty
  // or default source.
  EXPECT_EQ((*specs)[0].files[0].sources,
            std::vector<std::string>{"https://127.0.0.1:9/models/dinov2-small/8b1f705a/model.onnx"});
}

TEST(ModelCatalogue, RefusesBadData) {
  struct Case {
    std::string text;
    std::string sentence;
  };
  // Right length and valid hexadecimal, so the upper case is the one reason left to refuse it.
  const std::string upper(64, 'A');
  // Each text holds a single fault, so its sentence can't come from another check. A host that is
  // missing after the scheme, or is a number, gets the same sentence as a wrong scheme; keys are
  // matched by case, so updatehost is unknown.
  const Case cases[] = {
      {"[]", "The model catalogue must be a JSON object."},
      {R"({"updateHost": "http://models.test"})", "The model catalogue's updateHost must be an https address."},
      {R"({"hubHost": "https://"})", "The model catalogue's hubHost must be an https address."},
      {R"({"hubHost": 5})", "The model catalogue's hubHost must be an https address."},
      {R"({"updatehost": "https://a.test"})", "The model catalogue has an unknown key \"updatehost\"."},
      {R"({"files": {"dinov2-small@8b1f705a/other.onnx": {}}})",
       "The model catalogue names a file that no model has: \"dinov2-small@8b1f705a/other.onnx\"."},
      {R"({"files": {"dinov2-small@8b1f705a/model.onnx": {"sha256": ")" + upper + R"("}}})",
       "The model catalogue's sha256 for \"dinov2-small@8b1f705a/model.onnx\" must be 64 lower-case hexadecimal "
       "characters."},
      {R"({"files": {"dinov2-small@8b1f705a/model.onnx": {"sha256": "abc"}}})",
       "The model catalogue's sha256 for \"dinov2-small@8b1f705a/model.onnx\" must be 64 lower-case hexadecimal "
       "characters."},
      {R"({"files": {"dinov2-small@8b1f705a/model.onnx": {"size": -1}}})",
       "The model catalogue's size for \"dinov2-small@8b1f705a/model.onnx\" must be a whole number above 0."},
      {R"({"files": {"dinov2-small@8b1f705a/model.onnx": {"bytes": 1}}})",
       "The model catalogue's entry for \"dinov2-small@8b1f705a/model.onnx\" has an unknown key \"bytes\"."},
  };
  for (const auto& c : cases) {
    auto specs = catalogue_from_data(c.text);
    ASSERT_FALSE(specs) << c.text;
    EXPECT_EQ(specs.error().text(), c.sentence);
  }
  // A repeated key is refused while parsing, instead of one value silently winning over the other.
  // Just the start of the sentence is compared, because the parser's own detail follows it.
  auto twice = catalogue_from_data(R"({"hubHost": "https://a.test", "hubHost": "https://b.test"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("The model catalogue is not valid JSON: ")) << twice.error().text();
}

TEST(ModelCatalogue, LoadsTheFileTheEnvironmentNames) {
  testing::TempDir dir;
  const auto path = dir / "catalogue.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << R"({"updateHost": "https://127.0.0.1:1"})";
  ::setenv("TARNWICK_MODEL_CATALOGUE", path.c_str(), 1);
  auto loaded = load_model_catalogue();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)[0].files[0].sources.size(), 1u);

  // Opening the stream again truncates the file. The next load must see the new text, so the
  // result of an earlier load can't be kept and reused.
  std::ofstream(path) << R"({"updateHost": "ftp://x"})";
  loaded = load_model_catalogue();
  ASSERT_FALSE(loaded);
  // The same sentence as for bad text, with the file's path put in before the full stop.
  EXPECT_EQ(loaded.error().text(),
            "The model catalogue's updateHost must be an https address (in " + path.string() + ").");

  ::setenv("TARNWICK_MODEL_CATALOGUE", (dir / "missing.json").c_str(), 1);
  // A file that is named but missing is an error; the loader doesn't fall back to the built-in
  // facts, which would hide a mistyped path.
  loaded = load_model_catalogue();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "The model catalogue " + (dir / "missing.json").string() + " couldn't be read: No such file or directory.");
  ::unsetenv("TARNWICK_MODEL_CATALOGUE");
}

}  // namespace
}  // namespace tarnwick::models
