#include "util/path_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

TEST(PathNames, PlainName) {
  for (std::string name : {"a", "Card 2 B", "...", ".hidden", "a\\b", "é", " "}) EXPECT_TRUE(is_plain_name(name)) << name;
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "/", "a/", std::string("a\0b", 3)})
    EXPECT_FALSE(is_plain_name(name)) << name;
}

TEST(PathNames, SafeRelativePath) {
  for (std::string path : {"a", "a/b/c.jpg", "DCIM/100CANON/IMG_0001.CR3", "a/.b/...", "a\\..\\b"})
    EXPECT_TRUE(is_safe_relative_path(path)) << path;
  for (const std::string& path : std::vector<std::string>{"", "/", "/abs", "a//b", "a/", "./a", "a/.", "..", "a/../..", "a/..", "../x",
                           std::string("a/\0", 3)})
    EXPECT_FALSE(is_safe_relative_path(path)) << path;
}

}  // namespace
}  // namespace tarnwick
