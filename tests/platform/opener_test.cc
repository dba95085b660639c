#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/settles.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;

const std::string kRefusal = "Only web and e-mail addresses can be opened.";

TEST(Opener, OnlyWebAndMailAddressesPass) {
  struct Case {
    std::string url;
    bool opens;
  };
  const Case cases[] = {
      {"https://plumeris.example/studio/lightroom/connect?code=AB12-CD34", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://x.test/p", true},
      {"Http://x.test", true},
      {"https://user@x.test:8443/p#f", true},
      {"https://[::1]:8080/", true},
      {"https://x.test/?q=$(touch%20owned);ls|cat`id`'\"", true},  // nothing here reaches a shell
      {"https://bücher.example/straße", true},
      {"mailto:a@b", true},
      {"MAILTO:support@plumeris.example?subject=Hello", true},
      {"mailto:", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://x", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"x-github-client://open", false},
      {"--help", false},
      {"", false},
      {"https://", false},
      {"https:///path", false},
      {"https://?q", false},
      {"https://user@/p", false},
      {"https://:443/", false},
      {"https://[]/", false},
      {"https:x.test", false},
      {"https//x.test", false},
      {" https://x", false},
      {"https://x ", false},
      {"https://a b", false},
      {"https://a\tb", false},
      {"https://a\nb", false},
      {"https://a\rb", false},
      {"https://a\x7f" "b", false},
      {"https://a\u0085b", false},  // a C1 control
      {"https://a\u00a0b", false},  // no-break space
      {"https://a\u2028b", false},  // line separator
      {"mailto:a@b\nBcc: c@d", false},
      {std::string("https://a\0b", 11), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse_unopenable(c.url), c.opens ? "" : kRefusal) << c.url;
  }
}

TEST(Opener, RecordingOpenerKeepsWhatItAcceptsInOrder) {
  RecordingOpener opener;
  EXPECT_TRUE(opener.open_url("https://plumeris.example/a"));
  auto refused = opener.open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kRefusal);
  EXPECT_TRUE(opener.open_url("mailto:a@b"));
  EXPECT_TRUE(opener.open_url("https://plumeris.example/a"));
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{"https://plumeris.example/a", "mailto:a@b", "https://plumeris.example/a"}));
}

// The page's side of the door: every event it would have heard, in order.
struct HeardEvents : AppHandle {
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
};

TEST(Opener, PageOpenerSendsTheAddressToThePageAndKeepsTheChecks) {
  HeardEvents page;
  auto record = std::make_shared<RecordingOpener>();
  PageOpener opener(page, record);
  EXPECT_TRUE(opener.open_url("https://plumeris.example/studio/lightroom/connect?code=AB12-CD34"));
  for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "https://a b"}) {
    auto opened = opener.open_url(refused);
    ASSERT_FALSE(opened) << refused;
    EXPECT_EQ(opened.error().text(), kRefusal);
  }
  EXPECT_TRUE(opener.open_url("mailto:support@plumeris.example"));

  using Heard = std::vector<std::pair<std::string, Json>>;
  EXPECT_EQ(page.events,
            (Heard{{"open-address", Json{{"url", "https://plumeris.example/studio/lightroom/connect?code=AB12-CD34"}}},
                   {"open-address", Json{{"url", "mailto:support@plumeris.example"}}}}));
  EXPECT_EQ(record->opened(), (std::vector<std::string>{"https://plumeris.example/studio/lightroom/connect?code=AB12-CD34",
                                                        "mailto:support@plumeris.example"}));
}

// Puts `folder` alone on PATH for one test.
class PathOnly {
 public:
  explicit PathOnly(const fs::path& folder) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~PathOnly() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Opener, SystemOpenerHandsTheAddressToXdgOpenAsOneArgument) {
  TempDir dir;
  const fs::path report = dir / "report";
  // Stands in for xdg-open: writes down its arguments and its standard input, then returns at
  // once, as xdg-open does after handing the address to the browser.
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\n"
              "{ echo \"$#\"; printf '%s\\n' \"$@\"; cat; } > '" << report.string() << ".part'\n"
              "mv '" << report.string() << ".part' '" << report.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const std::string url = "https://x.test/?q=$(touch%20owned);ls|cat`id`'\"&b=2";
  {
    PathOnly path(dir.path().string() + ":/usr/bin:/bin");
    auto opened = system_opener()->open_url(url);
    ASSERT_TRUE(opened) << opened.error().text();
  }
  // The opener does not wait for the program; the test waits for its report.
  auto deadline = std::chrono::steady_clock::now() + tarnwick::testing::kHang;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(report)) << "the stand-in never ran";
  EXPECT_EQ(file_text(report), "1\n" + url + "\n");  // one argument, verbatim; empty input
  EXPECT_FALSE(fs::exists(dir / "owned"));

  auto refused = system_opener()->open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kRefusal);
}

TEST(Opener, SystemOpenerSaysWhenXdgOpenCannotStart) {
  TempDir dir;  // empty: no xdg-open on PATH
  PathOnly path(dir.path());
  auto opened = system_opener()->open_url("https://plumeris.example/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "Couldn't start xdg-open: No such file or directory");
}

}  // namespace
}  // namespace tarnwick::platform
