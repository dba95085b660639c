#include "platform/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::platform {
namespace {

// A chunked body that arrives a byte at a time meets the verdict it meets at once, as soon as the
// byte that decides it has come; what follows an accepted body is left for the next request.
TEST(ChunkedBody, TricklingBytesMeetTheSameVerdictAsSoonAsTheByteThatDecidesIt) {
  struct Case {
    const char* what;
    std::string body;
    int refusal;
    std::size_t decided_at;  // bytes after which the verdict is final
    std::string data;
  };
  const std::string accepted = "3;x=\"y\\\"\"\r\nabc\r\n01 ;z\r\nd\r\n0\r\nT: v\r\n\r\n";
  const std::string long_body = "3FC\r\n" + std::string(0x3FC, 'a') + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"two chunks, extensions and a trailer field", accepted, 0, accepted.size(), "abcd"},
      {"no data", "0\r\n\r\n", 0, 5, ""},
      {"a size written as C writes it", "0x3\r\nabc\r\n0\r\n\r\n", 400, 2, ""},
      {"white space before the line's end", "3 \r\nabc\r\n0\r\n\r\n", 400, 3, ""},
      {"a bare CR in an extension", "3;a\rb\r\nabc\r\n0\r\n\r\n", 400, 5, ""},
      {"more data than the size says", "3\r\nabcd\r\n0\r\n\r\n", 400, 7, ""},
      {"a fold in the trailer fields", "0\r\nT: v\r\n w\r\n\r\n", 400, 10, ""},
      {"a chunk larger than the whole budget", "401\r\n", 413, 3, ""},
      {"a body that does not end within the budget", long_body, 413, 1025, ""},
  };
  const std::string next = "GET / HTTP/1.1\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr std::size_t kBudget = 1024;
    ChunkedBody at_once(kBudget);
    const ChunkedVerdict whole = at_once.judge(c.body + next);
    EXPECT_EQ(whole.refusal, c.refusal);
    EXPECT_EQ(whole.length, c.refusal == 0 ? c.body.size() : 0);
    if (c.refusal == 0) {
      EXPECT_EQ(at_once.data(), c.data);
    }

    ChunkedBody trickled(kBudget);
    for (std::size_t n = 1; n <= c.body.size(); ++n) {
      const ChunkedVerdict v = trickled.judge(std::string_view(c.body).substr(0, n));
      const bool decided = v.refusal != 0 || v.length != 0;
      ASSERT_EQ(decided, n >= c.decided_at) << "after " << n << " bytes";
      if (decided) {
        EXPECT_EQ(v.refusal, whole.refusal);
        EXPECT_EQ(v.length, whole.length);
      }
    }
    EXPECT_EQ(trickled.data(), at_once.data());
    // The next request's body is judged from its own start.
    trickled.restart();
    EXPECT_EQ(trickled.judge("0\r\n\r\n").length, 5u);
    EXPECT_EQ(trickled.data(), "");
  }
}

}  // namespace
}  // namespace tarnwick::platform
