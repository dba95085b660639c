/*
 * Hands load_window_library a path with no file, a text file and a library that is not of this
 * version, and checks the whole error sentence each one gives. The table keeps a sentence as a
 * start and an end, so that a reason whose wording isn't fixed here can stand between them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/window_door.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform {
namespace {

// Each way the window's library can fail to come in names the file, says what to do, and points
// to the browser instead.
TEST(WindowLibrary, AMissingOrForeignLibraryIsRefusedWithOneSentence) {
  tarnwick::testing::TempDir dir;
  const auto missing = dir / "libtarnwick-window.so";
  const auto not_a_library = dir / "not-a-library.so";
  std::ofstream(not_a_library) << "these are not the bytes of a shared library\n";
  const std::string other = TARNWICK_OTHER_VERSION_LIBRARY;
  const std::string advice = "; reinstall Tarnwick, or run `tarnwick --serve` and open the address it prints in a browser.";
  const struct {
    std::filesystem::path library;
    std::string starts;
    std::string ends;
  } cases[] = {
      {missing, "The window couldn't open: " + missing.string() + " is missing from this install" + advice, ""},
      {not_a_library, "The window couldn't open: " + not_a_library.string() + " couldn't be loaded (", ")" + advice},
      {other,
       "The window couldn't open: " + other +
           " couldn't be loaded (it is not the window library of this version of Tarnwick)" + advice,
       ""},
  };
  for (const auto& c : cases) {
    auto loaded = load_window_library(c.library);
    ASSERT_FALSE(loaded.has_value()) << c.library;
    const std::string error = loaded.error().text();
    // An empty end means the sentence is known in full and must match exactly. Otherwise the
    // strict size comparison demands at least one character of reason between the parentheses;
    // "couldn't be loaded ()" would fail.
    if (c.ends.empty()) {
      EXPECT_EQ(error, c.starts);
    } else {
      EXPECT_TRUE(error.starts_with(c.starts) && error.ends_with(c.ends) && error.size() > c.starts.size() + c.ends.size())
          << error;
    }
  }
}

}  // namespace
}  // namespace tarnwick::platform
