/*
 * Checks how the ONNX Runtime library is loaded and how sessions run on it, against the installed
 * library, a stub that reports an old version and files that are no library or model at all.
 * Start-up is tested three ways: directly, through a RuntimeCell that keeps its first outcome, and
 * in a child process with an environment of its own. The session tests start a runtime first, then
 * open a small model and compare what comes back with what went in.
 */
#include "onnx/runtime.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace tarnwick::onnx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kLibrary = TARNWICK_ORT_LIBRARY;
const fs::path kModels = TARNWICK_TEST_MODELS;
// Names just the file, while missing_sentence gives the whole path; the cases below depend on
// which of the two sentences a path earns.
std::string cannot_load(const fs::path& p) {
  return "The photo analysis engine couldn't start: " + p.filename().string() +
         " couldn't be loaded. Reinstall Tarnwick, then restart Tarnwick.";
}

std::string missing_sentence(const fs::path& p) {
  return "The photo analysis engine is missing from this install (" + p.string() + "). Reinstall Tarnwick.";
}

TEST(OnnxRuntime, RefusesWhatIsNoUsableLibraryWithOneSentence) {
  TempDir dir;
  std::ofstream(dir / "not-a-library.so") << "hello";
  struct Case {
    fs::path path;
    std::string sentence;
  };
  // The first three paths hold no regular file (absent, a directory, empty) and earn the "missing"
  // sentence. The last two are files that exist but can't serve, one being plain text and the
  // other reporting too old a version, and earn "couldn't be loaded".
  const Case cases[] = {
      {dir / "absent.so.1", missing_sentence(dir / "absent.so.1")},
      {dir.path(), missing_sentence(dir.path())},
      {fs::path(), missing_sentence(fs::path())},
      {dir / "not-a-library.so", cannot_load(dir / "not-a-library.so")},
      // Exports the entry point but reports 1.21.0.
      {TARNWICK_OLD_ORT_STUB, cannot_load(TARNWICK_OLD_ORT_STUB)},
  };
  for (const auto& c : cases) {
    auto started = start_onnx_runtime(c.path);
    ASSERT_FALSE(started) << c.path;
    EXPECT_EQ(started.error().text(), c.sentence) << c.path;
  }
}

TEST(OnnxRuntime, StartsTheInstalledLibrary) {
  ASSERT_TRUE(fs::exists(kLibrary)) << kLibrary << " is missing: run tools/install.sh and configure again";
  auto started = start_onnx_runtime(kLibrary);
  ASSERT_TRUE(started) << started.error().text();
  int major = 0;
  int minor = 0;
  // Both numbers must be read for the checks below to mean anything: "1.21.0", for example, gives
  // major 1 and minor 21, and the patch number is ignored.
  ASSERT_EQ(std::sscanf((*started)->version.c_str(), "%d.%d", &major, &minor), 2) << (*started)->version;
  EXPECT_EQ(major, 1);
  EXPECT_GE(minor, kMinimumMinorVersion);
}

// Run only as the child of the test below, in a process of its own: the runtime reads whether
// to report once per process, when it makes its first environment.
TEST(OnnxRuntime, DISABLED_StartsInAProcessOfItsOwn) {
  auto started = start_onnx_runtime(kLibrary);
  ASSERT_TRUE(started) << started.error().text();
}

// Starting the runtime as a program's main leaves it (disable_onnx_telemetry first) sends no
// report and leaves nothing in the temporary folder, whatever the user's environment says.
TEST(OnnxRuntime, StartsWithoutReportingToItsMakerOrWritingToTheTemporaryFolder) {
  TempDir tmp;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An inherited TMPDIR would compete with the one added below, and an inherited
    // ORT_DISABLE_TELEMETRY could silence the runtime by itself and hide whether the program does
    // so.
    if (!entry.starts_with("TMPDIR=") && !entry.starts_with("ORT_DISABLE_TELEMETRY=")) env.emplace_back(entry);
  }
  env.push_back("TMPDIR=" + tmp.path().string());
  std::vector<char*> envp;
  // envp points into the strings held by env, so env must be complete by now: growing it later
  // could move the strings and leave these pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=OnnxRuntime.DISABLED_StartsInAProcessOfItsOwn";
  // The filter alone would select the child test but not run it, since gtest skips names that
  // start with DISABLED_ unless told otherwise.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t child = 0;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Keeps the child's gtest report out of this run's output; its stderr still comes through.
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An empty folder proves something only if the child did start the runtime, so its exit status
  // is checked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's start failed";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << ::testing::PrintToString(left);
}

TEST(OnnxRuntime, TheFirstOutcomeStandsForEveryLaterCaller) {
  TempDir dir;
  RuntimeCell failed_first;
  auto first = failed_first.init(dir.path());
  ASSERT_FALSE(first);
  auto later = failed_first.init(kLibrary);  // a good path does not retry
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), missing_sentence(dir.path()));
  // A failed start leaves no runtime behind, even after the second call was given a good path.
  EXPECT_EQ(failed_first.started(), nullptr);

  RuntimeCell started_first;
  std::vector<std::thread> callers;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed;
  // the joins below make the writes visible here. A failed start would leave its element null.
  std::vector<std::shared_ptr<const Runtime>> seen(6);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] {
      auto r = started_first.init(kLibrary);
      if (r) seen[i] = *r;
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto& r : seen) EXPECT_EQ(r, seen[0]);  // one start, one runtime for all
  // No such file exists, yet the call succeeds, because the cell returns the stored runtime
  // instead of trying the new path.
  auto after = started_first.init(dir / "elsewhere.so");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, seen[0]);
  EXPECT_EQ(started_first.started(), seen[0]);
}

TEST(OnnxSession, RunsAModelAndReadsItsOutputBack) {
  auto runtime = start_onnx_runtime(kLibrary);
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto session = open_session(*runtime, kModels / "cull_reshape.onnx", 1);
  ASSERT_TRUE(session) << session.error().text;

  std::vector<float> input(3 * 224 * 224);
  // Steps of 0.25 from -1000 are exact in a float and differ at each position, so reordered or
  // altered values would show. The model only reshapes: 3 * 224 * 224 and 392 * 384 are both
  // 150528, which lets the output be compared byte for byte.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) * 0.25f - 1000.0f;
  const std::int64_t shape[] = {1, 3, 224, 224};
  auto out = (*session)->run("pixel_values", shape, input, "last_hidden_state");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->shape, (std::vector<std::int64_t>{1, 392, 384}));
  ASSERT_EQ(out->values.size(), input.size());
  EXPECT_EQ(std::memcmp(out->values.data(), input.data(), input.size() * sizeof(float)), 0);
}

TEST(OnnxSession, ReportsTheRuntimesOwnText) {
  TempDir dir;
  std::ofstream(dir / "garbage.onnx") << "this is no model";
  auto runtime = start_onnx_runtime(kLibrary);
  ASSERT_TRUE(runtime) << runtime.error().text();

  for (const auto& model : {dir / "absent.onnx", dir / "garbage.onnx"}) {
    auto session = open_session(*runtime, model, 1);
    ASSERT_FALSE(session) << model;
    // A model that is absent or unreadable is reported with text but not flagged as a fault.
    EXPECT_FALSE(session.error().fault);
    EXPECT_FALSE(session.error().text.empty());
  }

  auto session = open_session(*runtime, kModels / "cull_reshape.onnx", 1);
  ASSERT_TRUE(session) << session.error().text;
  std::vector<float> input(3 * 224 * 224);
  const std::int64_t shape[] = {1, 3, 224, 224};
  auto wrong_input = (*session)->run("pixels", shape, input, "last_hidden_state");
  ASSERT_FALSE(wrong_input);
  EXPECT_NE(wrong_input.error().text.find("pixels"), std::string::npos) << wrong_input.error().text;
  auto wrong_output = (*session)->run("pixel_values", shape, input, "pooler_output");
  ASSERT_FALSE(wrong_output);
  EXPECT_FALSE(wrong_output.error().text.empty());
  // This shape calls for 3 * 224 * 223 = 149856 values while the input holds 150528, so the run
  // must fail.
  const std::int64_t short_shape[] = {1, 3, 224, 223};
  EXPECT_FALSE((*session)->run("pixel_values", short_shape, input, "last_hidden_state"));
}

TEST(OnnxSession, SearchSessionsOpenFromTheModelFolder) {
  // create_onnx_session takes no runtime argument, so the process-wide one has to be started
  // before it is called.
  ASSERT_TRUE(init_onnx_runtime(kLibrary)) << "the process runtime must start";
  TempDir dir;
  fs::create_directories(dir / "onnx");
  fs::copy_file(kModels / "cull_reshape.onnx", dir / "onnx" / "model.onnx");
  auto session = create_onnx_session(dir.path(), "onnx/model.onnx", 2);
  ASSERT_TRUE(session) << session.error().text();
  auto missing = create_onnx_session(dir.path(), "onnx/absent.onnx", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("The search model couldn't load: ")) << missing.error().text();
  EXPECT_NE(missing.error().text().find("absent.onnx"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace tarnwick::onnx
