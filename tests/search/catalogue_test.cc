/*
 * Pins the built-in search model entry: its id, file list, sizes, download addresses and licence
 * notice. Both tests build the entry through search_model with a made-up hub address, so the base
 * address can be told apart from the fixed repository path behind it. Nothing is downloaded; the
 * numbers and strings are compared as constants.
 */
#include "search/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwick {
namespace {

TEST(SearchModelCatalogue, FilesSizesAndAddressesAreThePinnedOnes) {
  const auto spec = search_model("https://hub.test");
  EXPECT_EQ(spec.id, "embeddinggemma-2-q4@daa72c5");
  // The id ends in the first seven characters of the revision, daa72c5, while the download
  // addresses carry it in full.
  EXPECT_EQ(spec.id.size() - spec.id.find('@') - 1, 7u);

  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"onnx/model_q4.onnx", 490742},
      {"onnx/model_q4.onnx_data", 174028800},
      {"onnx/vision_encoder_q4.onnx", 159400},
      {"onnx/vision_encoder_q4.onnx_data", 108957696},
      {"tokenizer.json", 32170510},
  };
  // Stops on a different count, because the loop indexes both lists by the same i.
  ASSERT_EQ(spec.files.size(), expected.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(spec.files[i].name, expected[i].first);
    EXPECT_EQ(spec.files[i].size, expected[i].second);
    EXPECT_EQ(kSearchModelFiles[i].name, expected[i].first);
    EXPECT_EQ(kSearchModelFiles[i].size, expected[i].second);
    EXPECT_EQ(spec.files[i].sources,
              std::vector<std::string>{"https://hub.test/onnx-community/embeddinggemma-2-ONNX/resolve/"
                                       "daa72c51243991dfcaf9f9137d2c573d8f7790c0/" + expected[i].first});
    // The published digests are not known here; none is made up.
    EXPECT_TRUE(spec.files[i].sha256.empty());
    total += spec.files[i].size;
  }
  EXPECT_EQ(total, 315807148u);
  EXPECT_EQ(total, kSearchModelBytes);
}

TEST(SearchModelCatalogue, NoticeHasFiveLinesNamingTheRevisionAndLicence) {
  const auto notice = search_model("https://hub.test").notice;
  // Five newlines with one at the very end mean five complete lines; the count alone would accept
  // an unterminated sixth.
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 5);
  EXPECT_TRUE(notice.ends_with('\n'));
  EXPECT_NE(notice.find("ONNX export: onnx-community/embeddinggemma-2-ONNX, revision "
                        "daa72c51243991dfcaf9f9137d2c573d8f7790c0.\n"),
            std::string::npos);
  EXPECT_NE(notice.find("Apache License, Version 2.0"), std::string::npos);
  EXPECT_NE(notice.find("\"apache-2.0\""), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
