#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tarnwick::testing
