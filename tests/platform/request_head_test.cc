#include "platform/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::platform {
namespace {

// A head that arrives a byte at a time is judged as one that arrives at once, and a bad line is
// refused as soon as it is complete, before the rest of the head.
TEST(RequestHead, TricklingBytesMeetTheSameVerdictAsSoonAsTheirLineEnds) {
  struct Case {
    const char* what;
    std::string head;
    int refusal;
    std::size_t decided_at;  // bytes after which the verdict is final
  };
  const std::string good = "POST /ipc/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n";
  // Every line well short of a line's bound, the head as a whole over its bound, and complete.
  std::string short_lines = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (short_lines.size() < 1100) short_lines += "X: " + std::string(40, 'a') + "\r\n";
  short_lines += "\r\n";
  const Case cases[] = {
      {"a good head", good, 0, good.size()},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400, 17},
      {"a space before a colon", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length : 40\r\n\r\n", 400, 46},
      {"a fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400, 35},
      {"a field line ended by a bare LF", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\nX-B: 2\r\n\r\n", 400, 32},
      {"a request line that will not end", "GET /" + std::string(100, 'a'), 414, 65},
      {"a field line that will not end", "GET / HTTP/1.1\r\nX: " + std::string(100, 'a'), 431, 81},
      {"a head over its bound in short lines", short_lines, 431, 1025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HeadLimits limits{64, 64, 1024};
    RequestHead at_once(limits);
    const HeadVerdict whole = at_once.judge(c.head);
    EXPECT_EQ(whole.refusal, c.refusal);
    EXPECT_EQ(whole.length, c.refusal == 0 ? c.head.size() : 0);

    RequestHead trickled(limits);
    for (std::size_t n = 1; n <= c.head.size(); ++n) {
      const HeadVerdict v = trickled.judge(std::string_view(c.head).substr(0, n));
      const bool decided = v.refusal != 0 || v.length != 0;
      ASSERT_EQ(decided, n >= c.decided_at) << "after " << n << " bytes";
      if (decided) {
        EXPECT_EQ(v.refusal, whole.refusal);
        EXPECT_EQ(v.length, whole.length);
      }
    }
    // The next request on the connection is judged from its own start.
    trickled.restart();
    EXPECT_EQ(trickled.judge(good).length, good.size());
  }
}

}  // namespace
}  // namespace tarnwick::platform
