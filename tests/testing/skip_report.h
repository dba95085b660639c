// Skipped tests written down where tools/test lists them at the end of a run, so that a test
// program whose tests were skipped by the machine (no FUSE, no loop device, not root) never
// shows as a silent "Passed": one line per skipped test, its name, a tab and the reason it gave,
// in the file that TARNWICK_SKIP_REPORT names (ctest sets one per test).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnwick::testing {

class SkipReport : public ::testing::EmptyTestEventListener {
 public:
  explicit SkipReport(std::FILE* out) : out_(out) {}
  ~SkipReport() override { std::fclose(out_); }

  void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_reason_.clear(); }
  void OnTestStart(const ::testing::TestInfo&) override {
    in_test_ = true;
    reason_.clear();
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    // A skip in SetUpTestSuite comes before any of the suite's tests and stands for all of them.
    std::string& reason = in_test_ ? reason_ : suite_reason_;
    if (!reason.empty()) reason += " ";
    for (const char* c = result.message(); *c != '\0'; ++c) reason += (*c == '\n' || *c == '\t') ? ' ' : *c;
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    in_test_ = false;
    if (!info.result()->Skipped()) return;
    const std::string& reason = !reason_.empty() ? reason_ : !suite_reason_.empty() ? suite_reason_ : "no reason given";
    std::fprintf(out_, "%s.%s\t%s\n", info.test_suite_name(), info.name(), reason.c_str());
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  bool in_test_ = false;
  std::string reason_;
  std::string suite_reason_;
};

// Call after InitGoogleTest, before RUN_ALL_TESTS; does nothing outside ctest.
inline void report_skips() {
  const char* path = std::getenv("TARNWICK_SKIP_REPORT");
  if (path == nullptr || *path == '\0') return;
  std::FILE* out = std::fopen(path, "we");
  if (out == nullptr) return;
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReport(out));
}

}  // namespace tarnwick::testing
