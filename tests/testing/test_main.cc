// The main of every GoogleTest program of the tests: GoogleTest's own, with the skipped tests
// written down for tools/test, and ONNX Runtime's reports to its maker off, as the program's
// own main turns them off.
#include <gtest/gtest.h>

#include "onnx/runtime.h"
#include "testing/skip_report.h"

int main(int argc, char** argv) {
  tarnwick::onnx::disable_onnx_telemetry();
  ::testing::InitGoogleTest(&argc, argv);
  tarnwick::testing::report_skips();
  return RUN_ALL_TESTS();
}
