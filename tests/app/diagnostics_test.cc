#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/settings_commands.h"
#include "testing/app_fixture.h"
#include "support/diagnostics.h"
#include "testing/store_fixture.h"

namespace tarnwick::testing {
namespace {

struct RedactCase {
  std::string text;
  std::string redacted;
};

void expect_redacted(const std::vector<RedactCase>& cases, const std::vector<KnownPath>& known) {
  for (const auto& c : cases) EXPECT_EQ(redact_paths(c.text, known), c.redacted) << c.text;
}

TEST(RedactPaths, DrivePathsShareAndMacFoldersAsOnACardReader) {
  const std::vector<KnownPath> known = {{"D:\\Card", "[source]"}, {"Z:\\Backup", "[backup 1]"}};
  expect_redacted(
      {
          // The whole path up to ": " goes, not only its known beginning.
          {"Couldn't read D:\\Card\\DCIM\\IMG_0001.CR3: The device is not ready.",
           "Couldn't read [source]: The device is not ready."},
          {"Copy failed (Z:\\Backup\\a.jpg)", "Copy failed ([backup 1])"},
          {"File /Users/user/a.jpg is missing", "File [path]"},
          {"C:\\user's photos\\a.jpg: denied", "[path]'s photos\\a.jpg: denied"},
          {"x/home/user", "x/home/user"},
          {"abcC:\\x", "abcC:\\x"},
          {"\\\\nas\\photos\\a.jpg: gone", "[path]: gone"},
          {"at \\\\nas\\photos: gone", "at [path]: gone"},
          {"at-\\\\nas\\photos: gone", "at-\\\\nas\\photos: gone"},
          {"\"/Volumes/EOS/a.CR3\" vanished", "\"[path]\" vanished"},
          {"No problem here", "No problem here"},
      },
      known);
  // A drive root is too short to look for: a path on it is an unknown one.
  EXPECT_EQ(redact_paths("Couldn't read E:\\DCIM\\a.CR3: gone", {{"E:\\", "[source]"}}), "Couldn't read [path]: gone");
}

TEST(RedactPaths, LinuxSystemErrorsLoseEveryPathAndKnownFoldersTakeTheirLabels) {
  const std::vector<KnownPath> known = {
      {"/home/anna/EOS CARD", "[source]"}, {"/mnt/backup", "[backup 1]"}, {"/home/anna", "~"}};
  expect_redacted(
      {
          // The source and the home folder start at the same byte: the source is first in the list.
          {"Error reading /home/anna/EOS CARD/DCIM/100CANON/IMG_1.CR3: Input/output error",
           "Error reading [source]: Input/output error"},
          {"Couldn't open /home/anna/Pictures/x.jpg: Permission denied", "Couldn't open ~: Permission denied"},
          {"filesystem error: cannot copy file: No space left on device [/home/anna/EOS CARD/a.jpg] "
           "[/mnt/backup/2025/a.jpg]",
           "filesystem error: cannot copy file: No space left on device [[source]] [[backup 1]]"},
          {"Couldn't write ~/Pictures/x.jpg: denied", "Couldn't write [path]: denied"},
          {"Couldn't open '/run/media/anna/SD CARD/a.jpg'", "Couldn't open '[path]'"},
          {"Open failed (/tmp/x/y.jpg)", "Open failed ([path])"},
          {"/media/anna/CARD/a.jpg: Read-only file system", "[path]: Read-only file system"},
          {"path=/srv/photos/a.jpg, tried twice", "path=[path]"},
          // Slashes inside words, numbers and addresses are not paths.
          {"Read 1/2 of the files and/or folders at 5 / 5", "Read 1/2 of the files and/or folders at 5 / 5"},
          {"See https://help.example.test/ingest/errors", "See https://help.example.test/ingest/errors"},
      },
      known);
}

TEST(RedactPaths, NoAddressTokenOrCookieSurvives) {
  expect_redacted(
      {
          {"Signed in as anna.smith+work@example.co.uk.", "Signed in as [email]."},
          {"Mail a@b.test or <c_d@mail.example.test>", "Mail [email] or <[email]>"},
          {"not an address: a@b, @handle", "not an address: a@b, @handle"},
          {"Authorization: Bearer eyJhbGciOi.J9-x_y/+=", "Authorization: Bearer [token]"},
          {"HTTP 401 (bearer abc123) retry", "HTTP 401 (bearer [token]) retry"},
          {"Cookie: sid=abc; csrftoken=def\nnext line", "Cookie: [cookie]\nnext line"},
          {"Set-Cookie: session=xyz; Path=/; HttpOnly", "Set-Cookie: [cookie]"},
          {"Upload to https://api.example.test/v1/up?token=abc123&name=a.jpg failed",
           "Upload to https://api.example.test/v1/up?token=[redacted]&name=a.jpg failed"},
          {"https://x.test/cb?code=4/0AX&state=s&api_key=K#top",
           "https://x.test/cb?code=[redacted]&state=s&api_key=[redacted]#top"},
          {"https://x.test/a?access_token=T&client_secret=S", "https://x.test/a?access_token=[redacted]&client_secret=[redacted]"},
          {"https://x.test/a?page=2&sort=name", "https://x.test/a?page=2&sort=name"},
          // Session and cookie values as providers echo them in their errors, in any form.
          {"Box refused the request (400): bad cookie=session=eyJhbGci.xyz; csrf=q1 sent",
           "Box refused the request (400): bad cookie=[redacted]"},
          {R"(Dropbox refused the request (409): {"session_id": "AAH4f9", "offset": 4})",
           R"(Dropbox refused the request (409): {"session_id": "[redacted]", "offset": 4})"},
          {"X-Session-Token: 9f8e7d\nnext", "X-Session-Token: [redacted]\nnext"},
          {"sessionid='s3cr3t' refused", "sessionid='[redacted]' refused"},
          {"session = abc123, retry", "session = [redacted], retry"},
          {"refresh_token=rt-77 access_token: at-9 done", "refresh_token=[redacted] access_token: [redacted] done"},
          {R"(Box refused the request (400): {\"session_id\":\"AAH4f9\"})",
           R"(Box refused the request (400): {\"session_id\":\"[redacted]\"})"},
          {"cookie sid=s-42 and sid%3Ds-43 sent", "cookie sid=[redacted] and sid%3D[redacted] sent"},
          {"Authorization: Basic dXNlcjpwYXNz\nX-Api-Key: k-8f2e9", "Authorization: Basic [redacted]\nX-Api-Key: [redacted]"},
          {"Dropbox returned no upload session", "Dropbox returned no upload session"},
          {"Set-Cookie: session=xyz", "Set-Cookie: [cookie]"},
      },
      {});
}

// The newest job's problems from a real ingest.db, with a home folder in the environment.
class DiagnosticsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", "/home/anna", 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::string diagnostics(bool include_system, bool include_errors,
                          const std::optional<gallery::Account>& account = std::nullopt) {
    auto text = build_diagnostics(app_, account, *store_, include_system, include_errors);
    EXPECT_TRUE(text) << text.error().text();
    return text.value_or("(failed)");
  }

  AppFacts app_{"1.2.3", "7 \u00b7 0badc0de", "Linux \u00b7 aarch64"};
  std::optional<std::string> saved_home_;
};

TEST_F(DiagnosticsTest, SwitchesChooseTheLines) {
  EXPECT_EQ(diagnostics(false, false), "");
  EXPECT_EQ(diagnostics(true, false), "App: Tarnwick 1.2.3 (build 7 \u00b7 0badc0de)\nSystem: Linux \u00b7 aarch64");
  EXPECT_EQ(diagnostics(false, true), "Recent problems: no jobs yet");

  gallery::Account account;
  EXPECT_EQ(diagnostics(true, false, account), "App: Tarnwick 1.2.3 (build 7 \u00b7 0badc0de)\nSystem: Linux \u00b7 aarch64");
  account.plan = gallery::Plan{"pro", "Pro", true, true};
  EXPECT_EQ(diagnostics(true, true, account),
            "App: Tarnwick 1.2.3 (build 7 \u00b7 0badc0de)\nSystem: Linux \u00b7 aarch64\nPlumeris plan: Pro\n"
            "Recent problems: no jobs yet");
}

TEST_F(DiagnosticsTest, TheNewestJobsProblemsComeRedactedWithItsFolders) {
  add_job("old");
  sql("INSERT INTO left_behind (job_id, rel_path, reason) VALUES ('old', 'X/OLD.JPG', 'Old problem')");
  // The newest by creation, though finished and hidden from the history.
  add_job("new", ", first_visible_at", ", NULL");
  sql("UPDATE jobs SET created_at = '2025-07-01T09:00:00Z', status = 'attention', "
      "source = '/media/anna/EOS CARD' WHERE id = 'new'");
  sql("INSERT INTO destinations (job_id, idx, path, role) VALUES ('new', 1, '/mnt/second', 'full'), "
      "('new', 0, '/home/anna/Backup A', 'full')");
  sql(R"sql(INSERT INTO left_behind (job_id, rel_path, reason) VALUES
      ('new', 'DCIM/100CANON/IMG_0001.CR3', 'Error reading /media/anna/EOS CARD/DCIM/100CANON/IMG_0001.CR3: Input/output error'),
      ('new', 'DCIM/100CANON/IMG_0002.CR3', 'filesystem error: cannot copy file: No space left on device [/media/anna/EOS CARD/DCIM/IMG_0002.CR3] [/mnt/second/2025/IMG_0002.CR3]'),
      ('new', 'DCIM/100CANON/IMG_0003.CR3/', 'Copy to /home/anna/Backup A/x: denied (/home/anna/.cache/t)'),
      ('new', 'DCIM/..', 'Upload for anna@example.test refused: https://up.example.test/u?token=s3cret'),
      ('new', 'DCIM/C:\Users\anna\x.jpg', 'Unreadable'))sql");
  EXPECT_EQ(diagnostics(false, true),
            "Last job: attention \u00b7 5 problem(s) listed\n"
            "- source \u00b7 file: Upload for [email] refused: https://up.example.test/u?token=[redacted]\n"
            "- source \u00b7 IMG_0001.CR3: Error reading [source]: Input/output error\n"
            "- source \u00b7 IMG_0002.CR3: filesystem error: cannot copy file: No space left on device [[source]] "
            "[[backup 2]]\n"
            "- source \u00b7 IMG_0003.CR3: Copy to [backup 1]: denied (~)\n"
            "- source \u00b7 x.jpg: Unreadable");
}

TEST_F(DiagnosticsTest, AtMostTwentyProblemsAndNoneForACleanJob) {
  add_job("clean");
  EXPECT_EQ(diagnostics(false, true), "Last job: running \u00b7 0 problem(s) listed");

  add_job("busy");
  sql("UPDATE jobs SET created_at = '2025-08-01T00:00:00Z' WHERE id = 'busy'");
  for (int i = 1; i <= 35; ++i) {
    sql(fmt::format("INSERT INTO left_behind (job_id, rel_path, reason) VALUES ('busy', 'A/{:02}.JPG', 'Unreadable')", i));
  }
  std::string want = "Last job: running \u00b7 20 problem(s) listed";
  for (int i = 1; i <= 20; ++i) want += fmt::format("\n- source \u00b7 {:02}.JPG: Unreadable", i);
  EXPECT_EQ(diagnostics(true, true),
            "App: Tarnwick 1.2.3 (build 7 \u00b7 0badc0de)\nSystem: Linux \u00b7 aarch64\n" + want);
}

// A job named after a pasted token names its copies after it; the report keeps neither.
TEST_F(DiagnosticsTest, AJobNamedWithATokenLeavesNoTokenInTheProblems) {
  const std::string token = "ghp_aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6";
  add_job("named");
  sql("UPDATE jobs SET job_name = '" + token + "' WHERE id = 'named'");
  sql(fmt::format("INSERT INTO left_behind (job_id, rel_path, reason) VALUES "
                  "('named', '{0}/2025-07-01_{0}_0001.CR3', 'Could not name the copy 2025-07-01_{0}_0001.CR3: File exists')",
                  token));
  EXPECT_EQ(diagnostics(false, true),
            "Last job: running \u00b7 1 problem(s) listed\n"
            "- source \u00b7 2025-07-01_[token]_0001.CR3: Could not name the copy 2025-07-01_[token]_0001.CR3: File exists");
}

TEST_F(DiagnosticsTest, AStoreFailureIsTheAnswer) {
  sql("DROP TABLE left_behind");
  add_job("j");
  auto text = build_diagnostics(app_, std::nullopt, *store_, false, true);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().text().find("left_behind"), std::string::npos) << text.error().text();
}

class ReportDiagnosticsCommandTest : public AppFixture {};

TEST_F(ReportDiagnosticsCommandTest, NamesThisBuildAndTheSystemItRunsOn) {
  auto got = call("report_diagnostics", R"({"includeSystem": true, "includeErrors": true})");
  ASSERT_TRUE(got.accepted);
  ASSERT_TRUE(got.answer) << got.answer.error();
  const auto info = app_info(*state_);
  EXPECT_EQ(*got.answer, fmt::format("App: Tarnwick {} (build {})\nSystem: {}\nRecent problems: no jobs yet",
                                     kVersion, info.build, system_text()));
  EXPECT_TRUE(system_text().starts_with("Linux \u00b7 ")) << system_text();

  auto none = call("report_diagnostics", R"({"includeSystem": false, "includeErrors": false})");
  ASSERT_TRUE(none.answer);
  EXPECT_EQ(*none.answer, "");
}

}  // namespace
}  // namespace tarnwick::testing
