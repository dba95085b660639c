#include <gtest/gtest.h>

#include <string>

#include "testing/app_fixture.h"

namespace tarnwick {
namespace {

class PathArgumentsTest : public tarnwick::testing::AppFixture {};

// Every command that takes a path on this computer refuses one that is relative or holds a NUL,
// with the same sentence, before its body looks at the disk.
TEST_F(PathArgumentsTest, RelativePathsAndNulBytesAreRefusedByEveryCommandThatTakesAPath) {
  struct Bad {
    std::string json;  // the path as a JSON string literal
    std::string sentence;
  };
  const Bad bad_paths[] = {
      {R"("DCIM")", R"("DCIM" is not a full path; a path starts at /.)"},
      {R"("./cards/../EOS")", R"("./cards/../EOS" is not a full path; a path starts at /.)"},
      {R"("..")", R"(".." is not a full path; a path starts at /.)"},
      {R"("/media/card\u0000/DCIM")", "A path cannot contain a NUL character."},
      {R"("\u0000")", "A path cannot contain a NUL character."},
  };
  // Each command's arguments, with @ where the path goes.
  const std::pair<const char*, std::string> commands[] = {
      {"is_folder", R"({"path": @})"},
      {"list_folders", R"({"path": @})"},
      {"drive_info", R"({"path": @})"},
      {"eject_volume", R"({"path": @})"},
      {"source_speed", R"({"path": @})"},
      {"drive_speed", R"({"path": @})"},
      {"scan_source", R"({"path": @})"},
      {"warm_source", R"({"path": @})"},
      {"source_events", R"({"path": @})"},
      {"source_thumb", R"({"source": @, "relPath": "DCIM/IMG_0001.JPG"})"},
      {"busy_source", R"({"source": @})"},
      {"search_add_folder", R"({"path": @})"},
      {"start_job", R"({"request": {"source": @, "sourceLabel": "EOS", "destinations": ["/backup"],
          "previewLongEdge": 2048, "previewQuality": 85, "pairMode": "both"}})"},
  };
  for (const auto& [name, args] : commands) {
    for (const auto& bad : bad_paths) {
      std::string payload = args;
      payload.replace(payload.find('@'), 1, bad.json);
      auto r = call(name, payload);
      ASSERT_TRUE(r.accepted) << name;
      ASSERT_FALSE(r.answer) << name << " " << payload << " answered " << (r.answer ? r.answer->dump() : "");
      EXPECT_EQ(r.answer.error(), bad.sentence) << name << " " << payload;
    }
  }
}

TEST_F(PathArgumentsTest, IsFolderStillAnswersFalseForAnEmptyPathAndTrueForAFolder) {
  auto empty = call("is_folder", R"({"path": ""})");
  ASSERT_TRUE(empty.answer);
  EXPECT_EQ(*empty.answer, false);
  auto folder = call("is_folder", Json{{"path", dir_.path().string()}}.dump());
  ASSERT_TRUE(folder.answer);
  EXPECT_EQ(*folder.answer, true);
}

}  // namespace
}  // namespace tarnwick
