/*
 * Runs whole URI lists through paths_from_uri_list and compares the returned paths, order
 * included, with the expected ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dropped_paths.h"

namespace tarnwick::platform {
namespace {

TEST(DroppedPaths, LocalFileUrisBecomePathsAndEverythingElseIsLeftOut) {
  struct Case {
    std::string list;
    // Empty when no line of the list may yield a path.
    std::vector<std::string> paths;
  };
  // Escapes are decoded once: in "%2325" only %23 is an escape, giving "#", and the 25 stays as
  // text.
  const Case cases[] = {
      {"file:///media/anna/EOS_DIGITAL\r\n", {"/media/anna/EOS_DIGITAL"}},
      {"file:///home/anna/Wedding%20Smith%20%2325\r\nfile://localhost/home/anna/Caf%C3%A9\r\n",
       {"/home/anna/Wedding Smith #25", "/home/anna/Café"}},
      {"# a comment\r\n\r\nfile:/srv/photos\nFILE:///srv/Upper", {"/srv/photos", "/srv/Upper"}},
      {"https://example.com/a\r\nfile://nas/share/a\r\nsmb://nas/share\r\n", {}},
      {"file:///bad%zzescape\r\nfile:///cut%2\r\nfile:///nul%00name\r\nfile:///latin%E9\r\n", {}},
      {"file:///a?query\r\nfile:///b#fragment\r\nfile://\r\nfile:relative\r\n", {}},
      {"", {}},
  };
  // EXPECT_EQ lets later cases run after a mismatch; the printed list tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace tarnwick::platform
