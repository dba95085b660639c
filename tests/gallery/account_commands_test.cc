// The account, galleries, collections and share link through the commands, against the stand-in.
#include "command_fixture.h"

#include <httplib.h>

#include <thread>

#include "testing/serve_http.h"

namespace tarnwick::testing {
namespace {

using AccountCommands = GalleryCommandTest;
using standin::Scripted;

// Keeps the account's own order, so comparing the result also checks how the galleries are sorted.
std::vector<std::string> titles(const Json& account) {
  std::vector<std::string> out;
  for (const auto& g : account["galleries"]) out.push_back(g["title"]);
  return out;
}

TEST_F(AccountCommands, GetAccountFallsBackToTheSavedAccountWhileTheServiceIsAway) {
  // Before any sign-in the answer is a JSON null, not an error.
  auto nobody = call("get_account");
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_TRUE(nobody->is_null());

  Json signed_in = sign_in_demo();
  // Kept as the stored text, so the comparisons below notice any change to it.
  const std::string saved = setting("account").value_or("");

  // No answer or a failing service is "offline"; a service that answers and no longer knows the
  // token says the sign-in has ended.
  const std::pair<Scripted, std::string_view> away[] = {
      {{.breaks = Scripted::Break::Drop}, "offline"},
      {{500, R"({"message":"down for maintenance"})"}, "offline"},
      {{401, R"({"error":"token_revoked"})"}, "signInEnded"},
  };
  for (const auto& [answer, flag] : away) {
    standin_.script("GET", "/api/lightroom/connect", answer);
    auto offline = call("get_account");
    ASSERT_TRUE(offline) << offline.error();
    // The fallback may differ from the signed-in account only in the one flag; all else has to
    // match.
    Json expected = signed_in;
    expected[std::string(flag)] = true;
    EXPECT_EQ(*offline, expected) << flag;
    EXPECT_EQ(setting("account"), saved) << "the offline answer is never stored";
  }

  // A service that answers, in a form that cannot be read, is not away: the answer is online
  // and says what was wrong.
  standin_.script("GET", "/api/lightroom/connect", {200, R"({"workspaces": 7})"});
  auto unreadable = call("get_account");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ((*unreadable)["offline"], false);
  EXPECT_EQ((*unreadable)["serviceProblem"],
            "Plumeris answered in a form this version of Tarnwick can't read, so the galleries shown are the ones "
            "saved last; try again later, or check for an update of Tarnwick in Settings.");
  // An unreadable answer is not saved either, so the last good account stays there to fall back
  // on.
  EXPECT_EQ(setting("account"), saved);

  // Back again: the galleries are the service's current ones, and that account is saved.
  standin_.edit([](standin::Data& data) { data.studios.front().galleries.pop_back(); });
  auto back = call("get_account");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["offline"], false);
  // The edit removed the last demo gallery, so a single title shows that the list came from the
  // service and not from the saved account.
  EXPECT_EQ(titles(*back), std::vector<std::string>{"Smith & Jones Wedding"});
  EXPECT_EQ(Json::parse(setting("account").value_or("null")), *back);

  // Without a readable saved account there is nothing to fall back to.
  ASSERT_TRUE(db::set_setting(*state_.store, "account", "{not json"));
  // With the service away and the saved text broken, the command must fail with the connection
  // error. Answering null would look as if nobody had signed in.
  standin_.script("GET", "/api/lightroom/connect", {.breaks = Scripted::Break::Drop});
  auto failed = call("get_account");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not reach Plumeris: ")) << failed.error();
}

// The profile is requested apart from the galleries, and its answer decides what is kept: a 503
// keeps the saved profile and plan, a 404 keeps the profile but clears the plan, and a good answer
// brings both up to date.
TEST_F(AccountCommands, RefreshGalleriesSettlesProfileAndPlanByTheProfileAnswer) {
  auto signed_out = call("refresh_galleries");
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Not connected to Plumeris");

  // The picture is set before the sign-in, so that the saved profile has one to keep in the later
  // steps.
  standin_.edit([](standin::Data& data) {
    data.users.front().profile.avatar = "\x89PNG";
    data.users.front().profile.avatar_content_type = "image/png";
  });
  Json signed_in = sign_in_demo();
  ASSERT_TRUE(signed_in["profile"]["avatar"].is_string());
  ASSERT_TRUE(signed_in["plan"].is_object());

  standin_.script("GET", "/api/publish/me", {503, ""});
  auto busy = call("refresh_galleries");
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ((*busy)["profile"], signed_in["profile"]);
  EXPECT_EQ((*busy)["plan"], signed_in["plan"]);

  standin_.script("GET", "/api/publish/me", {404, ""});
  auto older = call("refresh_galleries");
  ASSERT_TRUE(older) << older.error();
  Json without_plan = signed_in["profile"];
  // The plan stands both inside the profile and at the top level of the account, and a 404 has to
  // clear it in both places.
  without_plan["plan"] = nullptr;
  EXPECT_EQ((*older)["profile"], without_plan);
  EXPECT_TRUE((*older)["plan"].is_null());
  // Unlike an offline answer, this one is stored, with the plan cleared.
  EXPECT_EQ(Json::parse(setting("account").value_or("null")), *older);

  // A fresh profile keeps the saved picture; the picture is not asked for again.
  standin_.clear_seen();
  auto fresh = call("refresh_galleries");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ((*fresh)["profile"]["avatar"], signed_in["profile"]["avatar"]);
  EXPECT_EQ((*fresh)["plan"], signed_in["plan"]);
  // `clear_seen` dropped the requests of the sign-in, which may fetch the picture, so this looks
  // only at what the last refresh sent.
  for (const auto& c : calls()) EXPECT_NE(c, "GET /api/publish/me/avatar");

  // A failed workspace request fails the command and leaves the saved account alone.
  const auto saved = setting("account");
  standin_.script("GET", "/api/lightroom/connect", {.breaks = Scripted::Break::Drop});
  auto failed = call("refresh_galleries");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not reach Plumeris: ")) << failed.error();
  EXPECT_EQ(setting("account"), saved);
}

TEST_F(AccountCommands, CreatedGalleryIsListedAfterRefresh) {
  sign_in_demo();
  // The title ends in U+3000, the ideographic space, so trimming has to cover Unicode white space
  // and not just ASCII blanks.
  auto created = call("create_gallery", {{"title", "  Lee Wedding \u3000"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["status"], "created");
  EXPECT_EQ((*created)["gallery"]["title"], "Lee Wedding");
  // `rfind` from position 0 can match only at the start, so this checks the prefix without
  // spelling out the token.
  EXPECT_EQ(standin_.seen().back().header("authorization").rfind("Bearer ", 0), 0u);

  auto refreshed = call("refresh_galleries");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(titles(*refreshed).back(), "Lee Wedding");
}

TEST_F(AccountCommands, GalleryCreationAnswersTable) {
  auto first = call("create_gallery", {{"title", "x"}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Sign in to Plumeris first");
  EXPECT_TRUE(standin_.seen().empty());

  sign_in_demo();
  const std::string s = standin_.address();
  const std::string plan = s + "/studio/settings/plan";
  const std::string limit =
      "Your Plumeris plan has reached its gallery limit. Archive or delete a gallery, or upgrade your plan.";
  struct Case {
    Scripted answer;
    std::string result;  // the command's JSON, or the failure sentence
  };
  // A 403 means the limit only with the code `gallery_limit_reached`; any other 403 is a failure.
  // A missing or blank message gives way to the stock sentence. An accepted href is a path joined
  // to the service's address; one starting with `@` would turn that address into the user part of
  // a URL for another host. A 404 with an HTML page is taken as a service that lacks this call,
  // while a JSON 404 passes its message on. The gallery must stand at the top level of the answer,
  // so the wrapped one cannot be decoded.
  const Case cases[] = {
      {{201, R"({"id":"g9","title":"T"})"}, R"({"status":"created","gallery":{"id":"g9","title":"T","photoCount":null}})"},
      {{403, R"({"error":"gallery_limit_reached"})"}, Json{{"status", "limitReached"}, {"message", limit}, {"upgradeUrl", plan}}.dump()},
      {{403, R"({"error":"gallery_limit_reached","message":"   "})"}, Json{{"status", "limitReached"}, {"message", limit}, {"upgradeUrl", plan}}.dump()},
      {{403, R"({"error":"gallery_limit_reached","message":"Upgrade!","href":"/studio/billing?from=app"})"},
       Json{{"status", "limitReached"}, {"message", "Upgrade!"}, {"upgradeUrl", s + "/studio/billing?from=app"}}.dump()},
      // An href that would lead anywhere else falls back to the plan page.
      {{403, R"({"error":"gallery_limit_reached","href":"https://evil.example/studio/x"})"},
       Json{{"status", "limitReached"}, {"message", limit}, {"upgradeUrl", plan}}.dump()},
      {{403, R"({"error":"gallery_limit_reached","href":"@evil.example/studio/x"})"},
       Json{{"status", "limitReached"}, {"message", limit}, {"upgradeUrl", plan}}.dump()},
      {{403, R"({"error":"forbidden","message":"Only owners create galleries."})"}, "Only owners create galleries."},
      {{403, "<html>no</html>", "text/html"}, "Plumeris refused to create the gallery."},
      {{404, "<html></html>", "text/html; charset=utf-8"}, "This needs a newer Plumeris. Create it in Plumeris for now."},
      {{404, R"({"message":"No such thing"})"}, "No such thing"},
      {{401, ""}, "401 Unauthorized"},
      {{200, R"({"gallery":{"id":"g","title":"t"}})"}, "Unexpected Plumeris response: error decoding response body"},
  };
  for (const auto& c : cases) {
    standin_.script("POST", "/api/publish/galleries", c.answer);
    auto answer = call("create_gallery", {{"title", "T"}});
    // A result that starts with a brace is the expected answer; anything else is the expected
    // error. So a reached limit counts as a successful command with its own status, not as a
    // failure.
    if (c.result.starts_with("{")) {
      ASSERT_TRUE(answer) << c.answer.body << ": " << answer.error();
      // Comparing the dumped text also fixes the order of the keys, `status` first, which
      // comparing parsed objects need not do.
      EXPECT_EQ(answer->dump(), c.result);
    } else {
      ASSERT_FALSE(answer) << c.answer.body;
      EXPECT_EQ(answer.error(), c.result);
    }
  }
}

TEST_F(AccountCommands, CollectionsAreCreatedAndListed) {
  sign_in_demo();
  auto created = call("create_collection", {{"galleryId", standin::kDemoGallery}, {"name", " First Dance "}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["name"], "First Dance");
  EXPECT_EQ((*created)["photoCount"], 0);
  // The trimmed name is all that the body carries; the gallery is named in the path.
  EXPECT_EQ(Json::parse(standin_.seen().back().body), Json::parse(R"({"name":"First Dance"})"));

  auto listed = call("list_collections", {{"galleryId", standin::kDemoGallery}});
  ASSERT_TRUE(listed) << listed.error();
  // The demo gallery starts with two collections and the new one is added at the end, hence index
  // 2 below.
  ASSERT_EQ((*listed)["collections"].size(), 3u);
  EXPECT_EQ((*listed)["collections"][2], *created);
  EXPECT_EQ((*listed)["unsortedCount"], 32);
  // Checks the start of the raw text, so the order of the keys counts here as well.
  EXPECT_EQ(listed->dump().rfind(R"({"collections":[{"id":"col-ceremony","name":"Ceremony","photoCount":120})", 0), 0u);

  // Ids travel form-encoded in the path.
  standin_.script("GET", "/api/publish/galleries/a+b%2Fc/collections", {200, R"({"collections":[],"unsortedCount":0})"});
  // The space becomes `+` and the slash `%2F`, so a slash inside an id cannot start a new path
  // segment.
  auto odd = call("list_collections", {{"galleryId", "a b/c"}});
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(standin_.seen().back().path, "/api/publish/galleries/a+b%2Fc/collections");
  EXPECT_EQ(*odd, Json::parse(R"({"collections":[],"unsortedCount":0})"));
}

TEST_F(AccountCommands, CollectionFailuresTable) {
  sign_in_demo();
  const std::string path = std::string("/api/publish/galleries/") + standin::kDemoGallery + "/collections";
  const std::string decoding = "Unexpected Plumeris response: error decoding response body";
  struct Case {
    std::string method;
    Scripted answer;
    std::string error;
  };
  // The same status reads differently by method: a 404 on listing gives the fixed sentence even
  // when the body has a message, while on creating a JSON message wins. The test for an HTML page
  // is case-sensitive, so `TEXT/HTML` falls through to the plain status line. A null `message`
  // gives way to `error`, as in `db_down`. `unsortedCount`, a listed collection's `photoCount` and
  // a created one's missing fields have no defaults: leaving them out is a decoding failure.
  const Case cases[] = {
      {"GET", {404, R"({"message":"gone"})"}, "Collections need a newer Plumeris. Photos will go to the gallery's unsorted photos."},
      {"GET", {429, ""}, "429 Too Many Requests"},
      {"GET", {500, R"({"message":null,"error":"db_down"})"}, "db_down"},
      {"GET", {200, R"({"collections":[]})"}, decoding},
      {"GET", {200, R"({"collections":[{"id":"c","name":"n"}],"unsortedCount":1})"}, decoding},
      {"POST", {404, "<html>", "text/html; charset=utf-8"}, "This needs a newer Plumeris. Create it in Plumeris for now."},
      {"POST", {404, "<html>", "TEXT/HTML"}, "404 Not Found"},
      {"POST", {404, R"({"message":"No gallery"})"}, "No gallery"},
      {"POST", {201, R"({"id":"c"})"}, decoding},
  };
  for (const auto& c : cases) {
    standin_.script(c.method, path, c.answer);
    auto answer = c.method == "GET" ? call("list_collections", {{"galleryId", standin::kDemoGallery}})
                                    : call("create_collection", {{"galleryId", standin::kDemoGallery}, {"name", "N"}});
    ASSERT_FALSE(answer) << c.method << " " << c.answer.body;
    EXPECT_EQ(answer.error(), c.error);
  }
  standin_.script("GET", path, {.breaks = Scripted::Break::Drop});
  auto dropped = call("list_collections", {{"galleryId", standin::kDemoGallery}});
  ASSERT_FALSE(dropped);
  // A dropped connection is reported with the full URL of the request, unlike in `gallery_share`,
  // which has a plain sentence for it.
  EXPECT_EQ(dropped.error(), "Could not reach Plumeris: error sending request for url (" + standin_.address() + path + ")");
}

TEST_F(AccountCommands, ShareLinkStatusesTable) {
  sign_in_demo();
  const std::string g = standin::kDemoGallery;
  const std::string path = "/api/publish/galleries/" + g + "/share";
  const std::string studio = standin_.address() + "/studio/galleries/" + g + "/share";

  auto link = call("gallery_share", {{"galleryId", g}});
  ASSERT_TRUE(link) << link.error();
  // `expiresAt` is present even when it is null, so a reader can tell a link without an end date
  // from an answer that lacks the field.
  EXPECT_EQ(*link, (Json{{"status", "link"}, {"url", standin_.address() + "/g/smith-jones"}, {"expiresAt", nullptr},
                         {"passwordProtected", true}, {"studioUrl", studio}}));
  auto off = call("gallery_share", {{"galleryId", standin::kSecondDemoGallery}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["status"], "off");

  struct Case {
    Scripted answer;
    std::string result;
  };
  // An enabled share without a url counts as off. A missing `passwordProtected` is read as false,
  // but `enabled` and `studioUrl` are required, and leaving out either is a decoding failure.
  // `missing_scope` is a status the caller can act on, while every other 403 here, even with a
  // null error or an HTML page, gives the same sentence. A 204 is a success code but has no link
  // to read, so it ends as an error with its status line.
  const Case cases[] = {
      {{200, R"({"enabled":true,"url":null,"studioUrl":"/s"})"}, R"({"status":"off","studioUrl":"/s"})"},
      {{200, R"({"enabled":true,"url":"u","studioUrl":"/s","expiresAt":"2030-01-01"})"},
       R"({"status":"link","url":"u","expiresAt":"2030-01-01","passwordProtected":false,"studioUrl":"/s"})"},
      {{200, R"({"enabled":true,"url":"u"})"}, "Unexpected Plumeris response: error decoding response body"},
      {{200, R"({"url":"u","studioUrl":"/s"})"}, "Unexpected Plumeris response: error decoding response body"},
      {{401, ""}, "Your Plumeris connection has ended. Sign in again."},
      {{403, R"({"error":"missing_scope"})"}, R"({"status":"missingScope"})"},
      {{403, R"({"error":null})"}, "You don't have access to this gallery's share link."},
      {{403, R"({"error":"nope"})"}, "You don't have access to this gallery's share link."},
      {{403, "<html>", "text/html"}, "You don't have access to this gallery's share link."},
      {{404, "<html>", "text/html"}, "This gallery isn't in your Plumeris studio."},
      {{429, ""}, "Plumeris is busy. Try again in a moment."},
      {{204, ""}, "204 No Content"},
      {{502, R"({"message":"Bad gateway upstream"})"}, "Bad gateway upstream"},
      {{.breaks = Scripted::Break::Drop}, "We couldn't reach Plumeris. Check your connection and try again."},
  };
  // Each round scripts its answer just before the call, so a case never sees the answer meant for
  // another one.
  for (const auto& c : cases) {
    standin_.script("GET", path, c.answer);
    auto answer = call("gallery_share", {{"galleryId", g}});
    if (c.result.starts_with("{")) {
      ASSERT_TRUE(answer) << c.answer.status << " " << c.answer.body << ": " << answer.error();
      EXPECT_EQ(answer->dump(), c.result);
    } else {
      ASSERT_FALSE(answer) << c.answer.status << " " << c.answer.body;
      EXPECT_EQ(answer.error(), c.result);
    }
  }

  // A profile without the capability is answered without asking the service.
  auto account = gallery::load_account(*state_.store);
  ASSERT_TRUE(account && account->profile);
  // The saved profile now lists a single name, and `Gallery_share` with its capital letter is not
  // accepted as the capability. The command reads the saved account, so the change has to go
  // through the store to take effect.
  account->profile->capabilities = {"Gallery_share"};
  ASSERT_TRUE(gallery::save_account(*state_.store, *account));
  standin_.clear_seen();
  auto scope = call("gallery_share", {{"galleryId", g}});
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(*scope, Json::parse(R"({"status":"missingScope"})"));
  // The `missingScope` answer looks the same as the one made from a 403, so only the empty list of
  // requests shows that it was settled locally.
  EXPECT_TRUE(standin_.seen().empty());
}

constexpr std::string_view kRedirectNotFollowed =
    "Plumeris sent this request on to another address, which Tarnwick does not follow with your sign-in; try again later.";

// A service that sends every request on to the stand-in. The bearer token must stay with the
// service it was issued by: a redirect is an answer, never followed.
TEST_F(AccountCommands, RequestsWithTheTokenNeverFollowARedirect) {
  httplib::Server redirecting;
  redirecting.set_keep_alive_max_count(1);  // close after each answer, so stopping never waits
  redirecting.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", standin_.address() + req.path);
  });
  // Binding comes before the serving thread starts, because the port the system picks is needed
  // for the server setting below.
  const int port = redirecting.bind_to_any_port("127.0.0.1");
  std::thread serving = tarnwick::testing::serve_in_background(redirecting);
  const std::string server = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(db::set_setting(*state_.store, "server", server));
  ASSERT_TRUE(credentials_->save(server, standin_.issue_token()));

  // One POST and one GET, since HTTP clients often treat the two differently when they follow a
  // redirect.
  auto created = call("create_gallery", {{"title", "T"}});
  auto listed = call("list_collections", {{"galleryId", "g"}});
  // Stopped and joined before the checks that follow: a failing ASSERT returns from the test at
  // once, and destroying a thread that is still joinable ends the whole program.
  redirecting.stop();
  serving.join();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), kRedirectNotFollowed);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kRedirectNotFollowed);
  EXPECT_TRUE(standin_.seen().empty());
}

}  // namespace
}  // namespace tarnwick::testing
