/*
 * Checks which path is chosen for the ONNX Runtime library, given the program's folder and the
 * resource folder, either of which may be absent. Only paths are compared and nothing is loaded,
 * so a one-byte file is enough to make the library present. A guard object fixes ORT_DYLIB_PATH
 * during each test, so the surrounding environment cannot sway the result.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "app/setup.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets or clears ORT_DYLIB_PATH for one test and puts the old value back.
class DylibVariable {
 public:
  // A null value clears the variable. The old value is copied first, because changing the
  // environment may invalidate the pointer getenv gave.
  explicit DylibVariable(const char* value) {
    if (const char* old = std::getenv("ORT_DYLIB_PATH")) old_ = old;
    if (value) {
      ::setenv("ORT_DYLIB_PATH", value, 1);
    } else {
      ::unsetenv("ORT_DYLIB_PATH");
    }
  }
  ~DylibVariable() {
    if (old_) {
      ::setenv("ORT_DYLIB_PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("ORT_DYLIB_PATH");
    }
  }

 private:
  // Empty when the variable was not set, which is not the same as set to an empty string; the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

TEST(OnnxRuntimePath, FoundBesideTheProgramOrNamedWhereItShouldBe) {
  TempDir dir;
  fs::create_directories(dir / "resources");
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "libonnxruntime.so.1") << "x";
  const AppFolders base{dir / "data", dir / "cache", std::nullopt, std::nullopt};
  DylibVariable unset(nullptr);

  struct Case {
    std::optional<fs::path> exe, resources;
    fs::path want;
  };
  // With no resource folder, the program's folder names the path even though nothing is there;
  // with neither folder the result is an empty path.
  const Case cases[] = {
      {dir / "bin", dir / "bin", dir / "bin" / "libonnxruntime.so.1"},
      // Present only beside the program.
      {dir / "bin", dir / "resources", dir / "bin" / "libonnxruntime.so.1"},
      // Present nowhere: the resource folder's path, which the engine's message names.
      {dir / "nowhere", dir / "resources", dir / "resources" / "libonnxruntime.so.1"},
      {dir / "nowhere", std::nullopt, dir / "nowhere" / "libonnxruntime.so.1"},
      {std::nullopt, std::nullopt, fs::path()},
  };
  for (const auto& c : cases) {
    AppFolders folders = base;
    folders.exe_dir = c.exe;
    folders.resource_dir = c.resources;
    EXPECT_EQ(resolve_onnxruntime_path(folders), c.want);
  }

}

// The library loaded into the process is the installation's own: a variable in the environment
// does not choose another one.
TEST(OnnxRuntimePath, OrtDylibPathIsNotConsulted) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "libonnxruntime.so.1") << "x";
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "libonnxruntime.so.1") << "x";
  const AppFolders folders{dir / "data", dir / "cache", dir / "bin", std::nullopt};
  // The first choice exists on disk, so a lookup that read the variable would have a file to find.
  // The guard ends with each pass, restoring the old value before the next.
  for (const fs::path& chosen : {dir / "elsewhere" / "libonnxruntime.so.1", fs::path("/opt/ort/libonnxruntime.so.1.30.0")}) {
    DylibVariable set(chosen.c_str());
    EXPECT_EQ(resolve_onnxruntime_path(folders), dir / "bin" / "libonnxruntime.so.1") << chosen;
  }
}

TEST(OnnxRuntimePath, ABuildFromTheTreeHasTheLibraryBesideTheProgram) {
  const char* build = std::getenv("TARNWICK_BUILD_DIR");
  // Stops here when the variable is missing, since a path cannot be built from a null pointer.
  ASSERT_NE(build, nullptr);
  DylibVariable unset(nullptr);
  const AppFolders folders{"/tmp/d", "/tmp/c", fs::path(build), fs::path(build)};
  const fs::path found = resolve_onnxruntime_path(folders);
  EXPECT_EQ(found, fs::path(build) / "libonnxruntime.so.1");
  // The path comes back even when no file is there, as the "nowhere" cases above show, so equality
  // alone would not prove the library is installed.
  EXPECT_TRUE(fs::is_regular_file(found)) << "run tools/install.sh, then configure again";
}

}  // namespace
}  // namespace tarnwick
