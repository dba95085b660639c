#include "util/masked_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "util/held_secrets.h"

namespace tarnwick {
namespace {

// What the log writes, read back from a pipe once the stream is closed.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A line reaches the mask whole, however many writes made it: a name in one write and its
// value in the next still go, and so does a secret the app holds.
TEST(MaskedLog, EveryLineGoesOutMaskedHoweverItWasWritten) {
  const std::string token = "bx.Qm4Lr8Tz2Wk6Np9Vs3Hd";  // of no known form
  HeldSecret held;
  held.hold(token);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::FILE* log = open_masked_stream(pipe_fds[1]);
  ASSERT_NE(log, nullptr);
  std::fprintf(log, "cloud: Box refused (401): %s\n", ("token " + token + " is bad").c_str());
  std::fputs("gallery: X-Session-Token: ", log);
  std::fputs("9f8e7d", log);
  std::fputs(" refused\nlast words without an end", log);
  ASSERT_EQ(std::fclose(log), 0);
  ASSERT_EQ(::close(pipe_fds[1]), 0);  // the stream leaves its descriptor open
  const std::string written = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  EXPECT_EQ(written.find(token.substr(3, 12)), std::string::npos) << "the held token is in the log";
  EXPECT_EQ(written.find("9f8e7d"), std::string::npos) << "the session token is in the log";
  // Checked only once no secret is left in it, so that a failure shows none.
  if (written.find(token.substr(3, 12)) == std::string::npos) {
    EXPECT_EQ(written,
              "cloud: Box refused (401): token [redacted] is bad\n"
              "gallery: X-Session-Token: [redacted] refused\n"
              "last words without an end");
  }
}

}  // namespace
}  // namespace tarnwick
