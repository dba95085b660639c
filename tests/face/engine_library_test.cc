/*
 * Checks loading the face engine from a shared library: the exact message for each kind of
 * unusable path, and that the installed library loads with the expected version and a load
 * function.
 */
#include "face/engine_library.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace tarnwick::face {
namespace {

// Each way the engine's library can fail to come in names the file and says what to do.
TEST(FaceEngineLibrary, AMissingOrForeignLibraryIsRefusedWithOneSentence) {
  tarnwick::testing::TempDir dir;
  const auto missing = dir / "libtarnwick-face.so";
  const auto not_a_library = dir / "not-a-library.so";
  // The unnamed stream closes at the end of this statement, so the bytes are in the file before
  // the loader opens it.
  std::ofstream(not_a_library) << "these are not the bytes of a shared library\n";
  const std::string other = TARNWICK_OTHER_VERSION_LIBRARY;
  const struct {
    std::filesystem::path library;
    std::string starts;
    // Empty when starts is the whole message. Otherwise the text between the two is the reason the
    // load failed, which the test leaves open.
    std::string ends;
  } cases[] = {
      {missing, "the face engine " + missing.string() + " is missing from this install; reinstall Tarnwick", ""},
      {dir.path(), "the face engine " + dir.path().string() + " is missing from this install; reinstall Tarnwick", ""},
      {not_a_library, "the face engine " + not_a_library.string() + " couldn't be loaded (", "); reinstall Tarnwick"},
      {other,
       "the face engine " + other +
           " couldn't be loaded (it is not the face engine of this version of Tarnwick); reinstall Tarnwick",
       ""},
  };
  for (const auto& c : cases) {
    auto loaded = load_face_engine_library(c.library);
    ASSERT_FALSE(loaded.has_value()) << c.library;
    const std::string& error = loaded.error();
    if (c.ends.empty()) {
      EXPECT_EQ(error, c.starts);
    } else {
      // The strict size comparison demands some reason between the fixed parts; a message with
      // empty brackets would fail.
      EXPECT_TRUE(error.starts_with(c.starts) && error.ends_with(c.ends) && error.size() > c.starts.size() + c.ends.size())
          << error;
    }
  }
}

// The process's own engine is the library built beside the program, of this version.
TEST(FaceEngineLibrary, TheInstallationsOwnLibraryLoads) {
  const auto& engine = face_engine_library();
  // Must stop the test on failure, since the lines below dereference the engine.
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ((*engine)->version, kFaceEngineVersion);
  EXPECT_NE((*engine)->load, nullptr);
}

}  // namespace
}  // namespace tarnwick::face
