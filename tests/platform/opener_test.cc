/*
 * Exercises the openers that hand web addresses, mail addresses and files to the desktop, to a
 * page or to a recording list. All of them apply the same checks first, so refusals are compared
 * by exact text across the tests. The system opener is tested with real child processes: shell
 * scripts named like the desktop's programs are put first on PATH and write down what they
 * received. Those scripts write to a ".part" file and rename it, so a test that polls for the
 * final name never reads half a report. PATH and the current directory belong to the whole
 * process, so the code that changes them puts them back.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/files.h"
#include "testing/scoped_environment.h"
#include "testing/settles.h"
#include "testing/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;

// One message covers every refused address, whatever the reason.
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
    // An empty result means the address may be opened; otherwise the result is the message for the
    // user.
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
  // The repeated address is kept twice and the refused one leaves no trace, so this is a log of
  // accepted calls rather than a set.
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{"https://plumeris.example/a", "mailto:a@b", "https://plumeris.example/a"}));
}

// The page's side of the door: every event it would have heard, in order.
struct HeardEvents : AppHandle {
  std::vector<std::pair<std::string, Json>> events;
  // The name arrives as a view that may end with the call, so it is copied into an owned string.
  // emplace_back allows that conversion, which is explicit for a string_view.
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
};

TEST(Opener, PageOpenerSendsTheAddressToThePageAndKeepsTheChecks) {
  // Declared before the opener, so it outlives it.
  HeardEvents page;
  auto record = std::make_shared<RecordingOpener>();
  PageOpener opener(page, record);
  EXPECT_TRUE(opener.open_url("https://plumeris.example/studio/lightroom/connect?code=AB12-CD34"));
  // The exact comparisons below, with two entries each, also prove that these three reached
  // neither the page nor the record.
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
  // The value goes into PATH as it stands, so callers may also pass a colon-separated list.
  explicit PathOnly(const fs::path& folder) {
    // The pointer from getenv may become invalid once setenv changes the variable, so the text is
    // copied first.
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~PathOnly() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

using testing::read_text;

TEST(Opener, SystemOpenerHandsTheAddressToXdgOpenAsOneArgument) {
  TempDir dir;
  const fs::path report = dir / "report";
  // Stands in for xdg-open: writes down its arguments and its standard input, then returns at
  // once, as xdg-open does after handing the address to the browser.
  {
    // The inner block closes the script before it is run, because Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream script(dir / "xdg-open");
    // The script prints the argument count, then each argument on its own line, then whatever its
    // standard input holds. cat ends only at end of input, so if the opener left an open terminal
    // or pipe there, the report would never appear.
    script << "#!/bin/sh\n"
              "{ echo \"$#\"; printf '%s\\n' \"$@\"; cat; } > '" << report.string() << ".part'\n"
              "mv '" << report.string() << ".part' '" << report.string() << "'\n";
  }
  // A new file has no execute permission, and without it the script could not be started.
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
  // A split at the semicolon, the ampersand or a quote would raise the count above 1 or alter the
  // text, and inherited input would add lines at the end.
  EXPECT_EQ(read_text(report), "1\n" + url + "\n");  // one argument, verbatim; empty input
  EXPECT_FALSE(fs::exists(dir / "owned"));

  auto refused = system_opener()->open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kRefusal);
}

// The desktop's programs get the user's session, not the application's own configuration and
// client secrets.
TEST(Opener, XdgOpenGetsTheSessionWithoutTheApplicationsVariables) {
  TempDir dir;
  const fs::path report = dir / "report";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nenv > '" << report.string() << ".part'\nmv '" << report.string() << ".part' '"
           << report.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  {
    tarnwick::testing::ScopedEnvironment env;
    // Set in this process, whose environment a started program would inherit unless the opener
    // filters it.
    env.set("TARNWICK_BOX_CLIENT_SECRET", "s3cr3t");
    env.set("XDG_CURRENT_DESKTOP", "GNOME");
    PathOnly path(dir.path().string() + ":/usr/bin:/bin");
    auto opened = system_opener()->open_url("https://plumeris.example/");
    ASSERT_TRUE(opened) << opened.error().text();
  }
  auto deadline = std::chrono::steady_clock::now() + tarnwick::testing::kHang;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(report)) << "the stand-in never ran";
  // The added line break lets the search below match a whole NAME=value line even when it is the
  // first one env prints.
  const std::string seen = "\n" + read_text(report);
  // Searching for the prefix alone covers every variable of that family, not just the secret set
  // above.
  EXPECT_EQ(seen.find("TARNWICK_"), std::string::npos) << seen;
  // This guards the other direction: dropping the whole environment would pass the check above but
  // leave the desktop's programs without their session.
  EXPECT_NE(seen.find("\nXDG_CURRENT_DESKTOP=GNOME\n"), std::string::npos) << seen;
}

TEST(Opener, SystemOpenerSaysWhenXdgOpenCannotStart) {
  TempDir dir;  // empty: no xdg-open on PATH
  // Here the system folders are left out on purpose, or an installed xdg-open would be found and
  // started.
  PathOnly path(dir.path());
  auto opened = system_opener()->open_url("https://plumeris.example/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "Couldn't start xdg-open: No such file or directory");
}

TEST(Opener, FileAddressesEncodeEverythingButPlainCharacters) {
  // Bytes are encoded, not characters: É is the two UTF-8 bytes C3 89 and becomes %C3%89. Slashes
  // stay, as they separate the folders. The comma must be encoded because dbus-send splits array
  // elements at commas, and reveal passes this address in such an array.
  EXPECT_EQ(file_uri("/home/ann/Été 2024/a,b;c#d?e%f'g\"h.jpg"),
            "file:///home/ann/%C3%89t%C3%A9%202024/a%2Cb%3Bc%23d%3Fe%25f%27g%22h.jpg");
  EXPECT_EQ(file_uri("/p/IMG_0001-a.b~c.JPG"), "file:///p/IMG_0001-a.b~c.JPG");
}

TEST(Opener, FilesAreRefusedBeforeAnythingStartsWhenMissing) {
  TempDir dir;
  std::ofstream(dir / "here.jpg") << "jpeg";
  // The three ways to be missing are an absent name, an empty path, and a path that goes through a
  // regular file as if it were a folder. Opening reports the system's reason, so the last one
  // differs, while revealing uses one text for all three.
  for (const fs::path& missing : {dir / "gone.jpg", fs::path(), dir / "here.jpg" / "inside"}) {
    auto open = path_to_open(missing);
    ASSERT_FALSE(open) << missing;
    EXPECT_EQ(open.error().text(), missing.empty() || missing.filename() == "gone.jpg" ? "No such file or directory"
                                                                                      : "Not a directory");
    auto reveal = path_to_reveal(missing);
    ASSERT_FALSE(reveal) << missing;
    EXPECT_EQ(reveal.error().text(), "path doesn't exist");
  }
  auto present = path_to_reveal(dir / "here.jpg");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, dir / "here.jpg");
}

TEST(Opener, RecordingOpenerKeepsFilesAsAbsolutePaths) {
  TempDir dir;
  std::ofstream(dir / "a b.jpg") << "jpeg";
  // The folder is restored before the first ASSERT, which would leave the test early and strand
  // later tests in a directory that is about to be deleted.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  RecordingOpener opener;
  auto opened = opener.open_path("a b.jpg");
  auto revealed = opener.reveal_path("./a b.jpg");
  auto missing = opener.reveal_path("gone.jpg");
  fs::current_path(before);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(revealed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "path doesn't exist");
  EXPECT_EQ(opener.opened_files(), std::vector<std::string>{(dir / "a b.jpg").string()});
  // The path is made absolute but not tidied: the "." from "./a b.jpg" is still in it.
  EXPECT_EQ(opener.revealed_files(), std::vector<std::string>{(dir.path() / "." / "a b.jpg").string()});
  EXPECT_TRUE(opener.opened().empty());
}

TEST(Opener, PageOpenerLeavesFilesToTheServingMachine) {
  TempDir dir;
  std::ofstream(dir / "a.jpg") << "jpeg";
  HeardEvents page;
  auto desktop = std::make_shared<RecordingOpener>();
  // Without a record, files go to the desktop opener given third.
  PageOpener serving(page, nullptr, desktop);
  EXPECT_TRUE(serving.open_path(dir / "a.jpg"));
  EXPECT_TRUE(serving.reveal_path(dir / "a.jpg"));
  EXPECT_EQ(desktop->opened_files(), std::vector<std::string>{(dir / "a.jpg").string()});
  EXPECT_EQ(desktop->revealed_files(), std::vector<std::string>{(dir / "a.jpg").string()});

  // Under the test switch the record takes them and nothing starts.
  auto record = std::make_shared<RecordingOpener>();
  auto untouched = std::make_shared<RecordingOpener>();
  // With both given, the record takes the place of the desktop opener.
  PageOpener testing(page, record, untouched);
  EXPECT_TRUE(testing.reveal_path(dir / "a.jpg"));
  auto missing = testing.open_path(dir / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  EXPECT_EQ(record->revealed_files(), std::vector<std::string>{(dir / "a.jpg").string()});
  EXPECT_TRUE(untouched->revealed_files().empty());
  EXPECT_TRUE(page.events.empty());  // the page is told nothing about files
}

TEST(Opener, PageOpenerWithoutADesktopSaysWhereTheFileIs) {
  TempDir dir;
  std::ofstream(dir / "a.jpg") << "jpeg";
  HeardEvents page;
  auto desktop = std::make_shared<RecordingOpener>();
  // The last argument says that no desktop is running, so the opener passed before it must stay
  // unused.
  PageOpener serving(page, nullptr, desktop, false);
  auto opened = serving.open_path(dir / "a.jpg");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(),
            "no desktop is running on this computer to open it with. It is " + (dir / "a.jpg").string() + ".");
  auto shown = serving.reveal_path(dir / "a.jpg");
  ASSERT_FALSE(shown);
  // Opening names the file itself, while revealing names the folder that holds it, which is what
  // the user would have been shown.
  EXPECT_EQ(shown.error().text(), "no desktop is running on this computer to show it in. It is in " + dir.path().string() + ".");
  // A missing file is refused as every opener refuses it.
  auto missing = serving.open_path(dir / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  EXPECT_TRUE(desktop->opened_files().empty());
  EXPECT_TRUE(desktop->revealed_files().empty());
  // Addresses still go to the page's browser.
  EXPECT_TRUE(serving.open_url("https://plumeris.example/studio"));
  // The count of one shows that the three file calls before it sent the page nothing.
  EXPECT_EQ(page.events.size(), 1u);
}

// Stand-ins for the desktop's programs: each writes down its arguments, one per line after their
// count, and exits with the given status.
class DesktopStandIns {
 public:
  // Only dbus-send gets a chosen status, because its result decides whether revealing falls back
  // to xdg-open.
  explicit DesktopStandIns(int dbus_status) : path_(dir_.path().string() + ":/usr/bin:/bin") {
    write("xdg-open", 0);
    write("dbus-send", dbus_status);
  }
  // What the program was given. A started program is waited for (xdg-open is not awaited by the
  // opener); `started` false looks once, for a program that must not have been started at all.
  std::string report(const std::string& program, bool started) const {
    const fs::path file = dir_ / (program + ".args");
    auto deadline = std::chrono::steady_clock::now() + tarnwick::testing::kHang;
    while (started && !fs::exists(file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An empty string can only mean that the program has not reported, since even a run without
    // arguments writes the count 0.
    return fs::exists(file) ? read_text(file) : "";
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // The exit comes after the rename, so a caller that waits for the status finds the report
  // already complete.
  void write(const std::string& program, int status) {
    const fs::path report = dir_ / (program + ".args");
    {
      std::ofstream script(dir_ / program);
      script << "#!/bin/sh\n"
                "{ echo \"$#\"; printf '%s\\n' \"$@\"; } > '" << report.string() << ".part'\n"
                "mv '" << report.string() << ".part' '" << report.string() << "'\n"
                "exit " << status << "\n";
    }
    fs::permissions(dir_ / program, fs::perms::owner_all);
  }
  // Must stay declared before path_: members are built in this order, and path_ is made from this
  // folder's name. Destruction runs the other way, so PATH is restored before the folder is
  // removed.
  TempDir dir_;
  PathOnly path_;
};

TEST(Opener, SystemOpenerOpensAFileAsOneArgument) {
  TempDir photos;
  // The name holds spaces, both kinds of quotes, a pipe and command substitutions, so splitting or
  // evaluating it would change the count or the text reported below.
  const fs::path photo = photos / "$(touch owned); ls|cat `id` 'é\".jpg";
  std::ofstream(photo) << "jpeg";
  DesktopStandIns desktop(0);
  auto opened = system_opener()->open_path(photo);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(desktop.report("xdg-open", true), "1\n" + photo.string() + "\n");
  EXPECT_FALSE(fs::exists(photos / "owned"));
  EXPECT_FALSE(fs::exists(desktop.dir() / "owned"));
}

TEST(Opener, SystemOpenerRevealsThroughTheFileManagerOrFallsBackToTheFolder) {
  TempDir photos;
  // The space, the comma and the accents make sure the D-Bus call carries an encoded address,
  // while the fallback to xdg-open carries the raw path.
  fs::create_directories(photos / "Été, 2024");
  const fs::path photo = photos / "Été, 2024" / "a b.jpg";
  std::ofstream(photo) << "jpeg";
  {
    DesktopStandIns desktop(0);
    auto shown = system_opener()->reveal_path(photo);
    ASSERT_TRUE(shown) << shown.error().text();
    // Nine arguments follow the count. With --print-reply dbus-send waits for an answer, here up
    // to 10000 ms, so its exit status tells whether a file manager took the call. The final
    // "string:" is the empty startup id that ShowItems takes as its second parameter.
    EXPECT_EQ(desktop.report("dbus-send", true),
              "9\n--session\n--print-reply\n--reply-timeout=10000\n--dest=org.freedesktop.FileManager1\n"
              "--type=method_call\n/org/freedesktop/FileManager1\norg.freedesktop.FileManager1.ShowItems\n"
              "array:string:" + file_uri(photo) + "\nstring:\n");
    EXPECT_EQ(desktop.report("xdg-open", false), "");
  }
  {
    DesktopStandIns desktop(1);  // no file manager answers the call
    auto shown = system_opener()->reveal_path(photo);
    ASSERT_TRUE(shown) << shown.error().text();
    // The fallback passes the containing folder; given the photo itself, xdg-open would open the
    // picture instead of showing where it is.
    EXPECT_EQ(desktop.report("xdg-open", true), "1\n" + (photos / "Été, 2024").string() + "\n");
  }
  {
    // A folder to show opens itself: its parent would show what is beside it, not what it holds.
    DesktopStandIns desktop(1);
    auto shown = system_opener()->reveal_path(photos / "Été, 2024");
    ASSERT_TRUE(shown) << shown.error().text();
    EXPECT_EQ(desktop.report("xdg-open", true), "1\n" + (photos / "Été, 2024").string() + "\n");
  }
  {
    // dbus-send would succeed here, so the refusals can come only from the check on the path, and
    // the empty reports show it ran before either program.
    DesktopStandIns desktop(0);
    auto missing = system_opener()->reveal_path(photos / "gone.jpg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "path doesn't exist");
    auto not_opened = system_opener()->open_path(photos / "gone.jpg");
    ASSERT_FALSE(not_opened);
    EXPECT_EQ(not_opened.error().text(), "No such file or directory");
    EXPECT_EQ(desktop.report("dbus-send", false), "");
    EXPECT_EQ(desktop.report("xdg-open", false), "");
  }
}

}  // namespace
}  // namespace tarnwick::platform
