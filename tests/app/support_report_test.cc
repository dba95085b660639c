#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cloud/connections.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "standin.h"
#include "testing/app_fixture.h"
#include "support/report.h"

namespace tarnwick::testing {
namespace {

TEST(MailFieldEncoding, KeepsOnlyTheSafeBytesAndWritesSpacesAsPercentTwenty) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"\n", "%0A"},
      {"\r\n", "%0D%0A"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"~", "%7E"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"Bug report: x&y=z?#%/", "Bug%20report%3A%20x%26y%3Dz%3F%23%25%2F"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_mail_field(c.text), c.encoded) << c.text;
}

TEST(ReportMailLink, RefusesInTheOrderKindSubjectBodyLength) {
  const std::string too_long = "The message is too long for an email draft (6001 of 6000 characters). Shorten it or "
                               "leave out the diagnostics.";
  std::string e_acute_6000;
  for (int i = 0; i < 6000; ++i) e_acute_6000 += "\xC3\xA9";
  struct Case {
    std::string kind;
    std::string subject;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"Bug", "Crash", "It broke", "Unknown report type"},
      {"BUG", "Crash", "It broke", "Unknown report type"},
      {"", "", "", "Unknown report type"},
      {"feedback", "   ", "Nice", "Add a subject and a message"},
      {"bug", "Crash", " \n \n ", "Add a subject and a message"},
      {"bug", "\xE2\x80\x83", "x", "Add a subject and a message"},  // an em space only
      {"feedback", "Hi", std::string(6000, 'x'), ""},
      {"feedback", "Hi", std::string(6001, 'x'), too_long},
      {"feedback", "Hi", e_acute_6000, ""},
      {"feedback", "Hi", e_acute_6000 + "x", too_long},
  };
  for (const auto& c : cases) {
    auto link = report_mail_link("help@example.test", c.kind, c.subject, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(link) << c.kind << " " << link.error().text();
    } else {
      ASSERT_FALSE(link) << c.kind << " " << c.subject;
      EXPECT_EQ(link.error().text(), c.error);
    }
  }
}

TEST(ReportMailLink, TrimsOnlyTheSubjectAndLeavesTheAddressAsItStands) {
  auto link = report_mail_link("help+desk@example.test", "bug", "  Crash  ", " a+b\n\n---\nApp: x ");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(*link,
            "mailto:help+desk@example.test?subject=Tarnwick%20Bug%20report%3A%20Crash"
            "&body=%20a%2Bb%0A%0A---%0AApp%3A%20x%20");
  auto feedback = report_mail_link("s@x.test", "feedback", "Ideas", "More");
  ASSERT_TRUE(feedback);
  EXPECT_EQ(*feedback, "mailto:s@x.test?subject=Tarnwick%20Feedback%3A%20Ideas&body=More");
}

class SendReportTest : public AppFixture {
 protected:
  void SetUp() override {
    ::setenv("TARNWICK_SUPPORT_ADDRESS", "support@example.test", 1);
    AppFixture::SetUp();
  }
  void TearDown() override {
    AppFixture::TearDown();
    ::unsetenv("TARNWICK_SUPPORT_ADDRESS");
  }
  std::vector<std::string> opened() {
    return std::static_pointer_cast<platform::RecordingOpener>(state_->opener)->opened();
  }
};

TEST_F(SendReportTest, OpensTheDraftThroughTheOpenerAndAnswersNull) {
  auto sent = call("send_report", R"({"kind": "feedback", "subject": " Lovely ", "body": "1 + 1 = 2"})");
  ASSERT_TRUE(sent.accepted);
  ASSERT_TRUE(sent.answer) << sent.answer.error();
  EXPECT_EQ(*sent.answer, nullptr);
  EXPECT_EQ(opened(), (std::vector<std::string>{"mailto:support@example.test?subject=Tarnwick%20Feedback%3A%20Lovely"
                                                "&body=1%20%2B%201%20%3D%202"}));
}

TEST_F(SendReportTest, ARefusedReportOpensNothing) {
  auto sent = call("send_report", R"({"kind": "question", "subject": "", "body": ""})");
  ASSERT_TRUE(sent.accepted);
  ASSERT_FALSE(sent.answer);
  EXPECT_EQ(sent.answer.error(), "Unknown report type");
  EXPECT_TRUE(opened().empty());
}

TEST_F(SendReportTest, AnOpenerRefusalIsReportedAsTheMailAppsFailure) {
  // A space in the configured address makes the link one that no opener hands on.
  ::setenv("TARNWICK_SUPPORT_ADDRESS", "support desk@example.test", 1);
  auto sent = call("send_report", R"({"kind": "bug", "subject": "Crash", "body": "It broke"})");
  ASSERT_TRUE(sent.accepted);
  ASSERT_FALSE(sent.answer);
  EXPECT_EQ(sent.answer.error(), "Couldn't open your email app: Only web and e-mail addresses can be opened.");
  EXPECT_TRUE(opened().empty());
}

TEST_F(SendReportTest, TheSupportAddressIsAnsweredAsSetAndNullWhenThereIsNone) {
  auto set = call("support_address", "{}");
  ASSERT_TRUE(set.accepted);
  ASSERT_TRUE(set.answer) << set.answer.error();
  EXPECT_EQ(*set.answer, "support@example.test");
  // An empty setting is no address: the page must not show or copy an empty "To:".
  ::setenv("TARNWICK_SUPPORT_ADDRESS", "", 1);
  if (support_address().empty()) {
    auto none = call("support_address", "{}");
    ASSERT_TRUE(none.answer) << none.answer.error();
    EXPECT_EQ(*none.answer, nullptr);
  } else {
    // A build with an address of its own answers it when the variable is empty.
    auto built_in = call("support_address", "{}");
    ASSERT_TRUE(built_in.answer) << built_in.answer.error();
    EXPECT_EQ(*built_in.answer, support_address());
  }
}

// Where any twelve bytes running in `value` (as it stands or as a draft link encodes it) occur in
// `text`, or none: a value cut short by a mask is still a trace. Only the position is told, so a
// failing test shows no token.
std::optional<std::size_t> trace_of(std::string_view value, std::string_view text) {
  for (const std::string& form : {std::string(value), encode_mail_field(value)}) {
    for (std::size_t at = 0; at + 12 <= form.size(); ++at) {
      if (auto found = text.find(form.substr(at, 12)); found != std::string_view::npos) return found;
    }
  }
  return std::nullopt;
}

// A report made while the app holds a Google Drive connection: the refresh token in the
// credential store and the access token the app fetched with it.
class ReportWhileConnectedTest : public SendReportTest {
 protected:
  void SetUp() override {
    SendReportTest::SetUp();
    const auto& o = standin_.options();
    ::setenv("TARNWICK_CLOUD_HOSTS", standin_.address().c_str(), 1);
    ::setenv("TARNWICK_GDRIVE_CLIENT_ID", o.gdrive_client_id.c_str(), 1);
    ::setenv("TARNWICK_GDRIVE_CLIENT_SECRET", o.gdrive_client_secret.c_str(), 1);
    ASSERT_TRUE(gallery::save_account(*state_->store,
                                      {.server = "https://studio.example.com", .workspace = {"ws-9", "Hart Studio"}}));
    const std::string key = *gallery::account_key(*state_->store);
    refresh_token_ = standin_.issue_tokens(cloud_standin::Provider::Drive).refresh_token;
    ASSERT_TRUE(state_->credentials->save(connection_key(CloudProvider::GoogleDrive, key), refresh_token_));
    ASSERT_TRUE(db::set_setting(*state_->store, connection_settings_key(CloudProvider::GoogleDrive, key),
                                R"({"account":"a@b.c","connectedAt":"2024-01-01T00:00:00+00:00"})"));
  }
  void TearDown() override {
    SendReportTest::TearDown();
    for (const char* name : {"TARNWICK_CLOUD_HOSTS", "TARNWICK_GDRIVE_CLIENT_ID", "TARNWICK_GDRIVE_CLIENT_SECRET"}) {
      ::unsetenv(name);
    }
  }
  void sql(const std::string& text) {
    auto r = state_->store->with_conn([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text();
  }

  cloud_standin::CloudStandIn standin_;
  std::string refresh_token_;
};

TEST_F(ReportWhileConnectedTest, AProblemOrAMessageQuotingTheTokensLeavesNoTraceOfThem) {
  // Any request of the connection makes the app refresh its access token first.
  auto listed = call("cloud_folders", R"({"provider": "googleDrive"})");
  ASSERT_TRUE(listed.answer) << listed.answer.error();
  const auto grants = standin_.grants();
  ASSERT_EQ(grants.size(), 1u);
  ASSERT_EQ(grants[0].access_tokens.size(), 2u);  // the one issued with the sign-in, then the app's
  const std::string access_token = grants[0].access_tokens[1];

  // A provider's error, stored with the job's problem, that quotes both under no name a mask
  // knows and in no known token form.
  sql("INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
      "preview_long_edge, preview_quality) VALUES ('j', '2025-06-01T10:00:00Z', '/media/card', 'EOS', 'Smith Wedding', "
      "'g', 'G', 'attention', 2048, 85)");
  sql(fmt::format("INSERT INTO left_behind (job_id, rel_path, reason) VALUES ('j', 'DCIM/IMG_0001.CR3', "
                  "'Google Drive refused the upload (401): "
                  "{{\"error\":{{\"message\":\"Token {} has expired\",\"hint\":\"{}\"}}}}')",
                  access_token, refresh_token_));
  auto diagnostics = call("report_diagnostics", R"({"includeSystem": true, "includeErrors": true})");
  ASSERT_TRUE(diagnostics.answer) << diagnostics.answer.error();
  const std::string text = diagnostics.answer->get<std::string>();
  EXPECT_NE(text.find("IMG_0001.CR3: Google Drive refused the upload (401)"), std::string::npos);
  EXPECT_NE(text.find("has expired"), std::string::npos);
  EXPECT_EQ(trace_of(access_token, text), std::nullopt) << "the access token is in the diagnostics";
  EXPECT_EQ(trace_of(refresh_token_, text), std::nullopt) << "the refresh token is in the diagnostics";

  // The draft of a message that repeats what the app showed, with the diagnostics under it.
  Json args = Json::object();
  args["kind"] = "bug";
  args["subject"] = "Uploads stop with " + access_token;
  args["body"] = "Uploads stopped. It said: Token " + access_token + " has expired\n\n---\n" + text;
  auto sent = call("send_report", to_json_text(args));
  ASSERT_TRUE(sent.answer) << sent.answer.error();
  ASSERT_EQ(opened().size(), 1u);
  const std::string link = opened()[0];
  EXPECT_NE(link.find("It%20said%3A%20Token%20"), std::string::npos);
  EXPECT_EQ(trace_of(access_token, link), std::nullopt) << "the access token is in the draft";
  EXPECT_EQ(trace_of(refresh_token_, link), std::nullopt) << "the refresh token is in the draft";
}

}  // namespace
}  // namespace tarnwick::testing
