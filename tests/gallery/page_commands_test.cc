// Which addresses the page commands hand to the opener, and which they refuse.
#include "command_fixture.h"

#include "gallery/pages.h"

namespace tarnwick::testing {
namespace {

using PageCommands = GalleryCommandTest;

// Each row passes the saved server and the sent address through studio_url and compares one
// string, either the address it returns or the text of its error. The first three rows show that
// the returned address is a normalised one and not the text as sent: PLUMERIS.com:443 comes back
// in lower case without the default port, and a space in the path becomes %20.
TEST(StudioUrl, OnlyStudioPagesOfTheSavedServiceAreOpened) {
  const std::string outside = "Plumeris sent an address outside your studio";
  const std::string invalid = "Plumeris sent an invalid address";
  const std::string not_connected = "Not connected to Plumeris";
  struct Case {
    std::string server;
    std::string sent;
    std::string result;  // the address to open, or the refusal
  };
  // An address that cannot be read as an absolute one is invalid; one that can, but has another
  // scheme, host, port, user part or path, is outside. The path is judged after its dot segments
  // are resolved: /studio/%2e%2E/api/x ends up at /api/x and is refused. The required prefix is
  // /studio/ with its last slash and in lower case, so /studio alone does not pass. Hosts are not
  // decoded into a match either: an escaped letter or a 0x7f octet makes the address invalid.
  const Case cases[] = {
      {"https://plumeris.com", "https://plumeris.com/studio/settings/plan", "https://plumeris.com/studio/settings/plan"},
      {"https://plumeris.com", "https://PLUMERIS.com:443/studio/g?x=1#top", "https://plumeris.com/studio/g?x=1#top"},
      {"https://plumeris.com", "https://plumeris.com/studio/a b/\xC3\xA9", "https://plumeris.com/studio/a%20b/%C3%A9"},
      {"https://plumeris.com", "https://plumeris.com/studio", outside},
      {"https://plumeris.com", "https://plumeris.com/Studio/x", outside},
      {"https://plumeris.com", "https://plumeris.com/api/x", outside},
      {"https://plumeris.com", "https://plumeris.com/studio/../api/x", outside},
      {"https://plumeris.com", "https://plumeris.com/studio/%2e%2E/api/x", outside},
      {"https://plumeris.com", "https://plumeris.com/studio/..\\..\\api", outside},
      {"https://plumeris.com", "http://plumeris.com/studio/x", outside},
      {"https://plumeris.com", "https://plumeris.com:8443/studio/x", outside},
      {"https://plumeris.com", "https://evil.example/studio/x", outside},
      {"https://plumeris.com", "https://plumeris.com.evil.example/studio/x", outside},
      {"https://plumeris.com", "https://plumeris.com@evil.example/studio/x", outside},
      {"https://plumeris.com", "https://user@plumeris.com/studio/x", outside},
      {"https://plumeris.com", "https://:secret@plumeris.com/studio/x", outside},
      {"https://plumeris.com", "javascript:alert(1)//plumeris.com/studio/", outside},
      {"https://plumeris.com", "file:///studio/x", outside},
      {"https://plumeris.com", "/studio/settings/plan", invalid},
      {"https://plumeris.com", "not an address", invalid},
      {"https://plumeris.com", "https://pl%75meris.com/studio/x", invalid},
      {"https://plumeris.com", "https://plumeris.com:99999/studio/x", invalid},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/studio/x", "http://127.0.0.1:8080/studio/x"},
      {"http://localhost:8080", "http://LOCALHOST:8080/studio/x", "http://localhost:8080/studio/x"},
      {"http://127.0.0.1:8080", "http://0x7f.0.0.1:8080/studio/x", invalid},
      // Plain http is a service on this machine and nothing else.
      {"http://plumeris.com", "http://plumeris.com/studio/x", not_connected},
      {"https://u:p@plumeris.com", "https://plumeris.com/studio/x", not_connected},
      {"", "https://plumeris.com/studio/x", not_connected},
  };
  for (const auto& c : cases) {
    auto result = gallery::studio_url(c.server, c.sent);
    EXPECT_EQ(result ? *result : result.error().text(), c.result) << c.server << " " << c.sent;
  }
}

// The opener keeps its addresses across the whole test, so the counts and the order below build on
// each other.
TEST_F(PageCommands, PagesOpenUnderTheirAddresses) {
  for (const std::string page : {"signup", "forgot-password", "terms", "privacy"}) {
    auto opened = call("open_account_page", {{"page", page}});
    ASSERT_TRUE(opened) << page << ": " << opened.error();
  }
  // Sign-up and password pages work before anyone signs in, on the configured service.
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{standin_.address() + "/signup",
                                                         standin_.address() + "/forgot-password",
                                                         std::string(gallery::kPublicSite) + "/terms.html",
                                                         std::string(gallery::kPublicSite) + "/privacy.html"}));
  // Page names must match exactly: a capital letter, an unlisted name and an empty one get the
  // same refusal.
  for (const std::string page : {"Terms", "settings", ""}) {
    auto refused = call("open_account_page", {{"page", page}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unknown page");
  }

  // No server has been saved at this point. The studio page is refused although its address
  // belongs to the running service, because the saved setting decides, not the address sent.
  for (const auto& [command, args] : {std::pair{"open_gallery", Json{{"galleryId", "g"}}},
                                      std::pair{"open_studio_page", Json{{"url", standin_.address() + "/studio/x"}}},
                                      std::pair{"open_plan_page", Json::object()}}) {
    auto refused = call(command, args);
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), "Not connected") << command;
  }
  // Still the four account pages: none of the refused commands reached the opener.
  EXPECT_EQ(opener_->opened().size(), 4u);

  // The gallery and plan pages need only the saved address, not a token.
  ASSERT_TRUE(db::set_setting(*state_.store, "server", standin_.address()));
  // The id holds a space and a slash. It is form-encoded to a+b%2Fc, so the slash stays inside the
  // id and does not start another path segment.
  ASSERT_TRUE(call("open_gallery", {{"galleryId", "a b/c"}}));
  ASSERT_TRUE(call("open_plan_page"));
  ASSERT_TRUE(call("open_studio_page", {{"url", standin_.address() + "/studio/galleries/x/share"}}));
  auto outside = call("open_studio_page", {{"url", "https://evil.example/studio/x"}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Plumeris sent an address outside your studio");
  // Skips the four account pages opened earlier. Three addresses follow for the four calls above,
  // because the refused one adds nothing.
  const auto opened = opener_->opened();
  EXPECT_EQ(std::vector<std::string>(opened.begin() + 4, opened.end()),
            (std::vector<std::string>{standin_.address() + "/studio/galleries/a+b%2Fc",
                                      standin_.address() + "/studio/settings/plan",
                                      standin_.address() + "/studio/galleries/x/share"}));
  // The commands build an address and hand it to the opener; none of them sends the service a
  // request of its own.
  EXPECT_TRUE(standin_.seen().empty());
}

TEST_F(PageCommands, AnUnusableConfiguredAddressIsTheSignUpPagesFailure) {
  ::setenv("TARNWICK_SERVER", "http://plumeris.example", 1);
  // The variable is set after the fixture has been built, so the command has to take the address
  // as it is at the time of the call. Plain http to a host other than this machine is refused
  // before a page is opened.
  auto refused = call("open_account_page", {{"page", "signup"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Plumeris address must be https:// (http:// is allowed only for localhost)");
  // The terms page lives on the public site and does not depend on the configured address, so it
  // still opens, and it is the single address the opener gets.
  ASSERT_TRUE(call("open_account_page", {{"page", "terms"}}));
  EXPECT_EQ(opener_->opened().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::testing
