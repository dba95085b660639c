// The main of every GoogleTest program of the tests: GoogleTest's own, with the skipped tests
// written down for tools/test.
#include <gtest/gtest.h>

#include "testing/skip_report.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tarnwick::testing::report_skips();
  return RUN_ALL_TESTS();
}
