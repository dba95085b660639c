/*
 * Runs the profile, connection, gallery, collection and browser approval calls against scripted
 * HTTP answers and checks whether each one yields a record, a failure with its sentence or, for
 * the profile, a failure to try again later. Most cases sit in tables that pair an answer with its
 * outcome, and an expected sentence ending in ": " is compared as a prefix because free text
 * follows it. The profile table scripts one service anew for each row, while the connection table
 * starts a fresh service per row so that it can count requests. Failures without any answer come
 * from an address nobody listens on.
 */
#include <gtest/gtest.h>

#include <functional>

#include "gallery/connection.h"
#include "gallery/galleries.h"
#include "gallery/profile.h"
#include "gallery/service.h"
#include "gallery/sign_in.h"
#include "scripted_service.h"

namespace tarnwick::gallery {
namespace {

using testing::Answer;
using testing::ScriptedService;
using Kind = ProfileFetch::Kind;

// The colon and space at the end matter: the tables below take an expected sentence with that
// ending as a prefix and compare any other in full.
constexpr std::string_view kUnexpected = "Unexpected Plumeris response: ";
constexpr std::string_view kNoJson = "Plumeris sent an answer that could not be read; try again later.";
constexpr std::string_view kRedirectNotFollowed =
    "Plumeris sent this request on to another address, which Tarnwick does not follow with your sign-in; try again later.";

// substr cuts at the end of a shorter text instead of failing, so a text shorter than the prefix
// simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

class GalleryCalls : public ::testing::Test {
 protected:
  ScriptedService service_;
  // One client serves a whole test, including the calls to further services that a test starts
  // itself.
  std::shared_ptr<http::Client> client_ = new_gallery_client();
};

// The status picks the kind first: 408, 429 and 503 are Transient whatever the body says, and 404
// is NotFound even with a message. A 401 or 403 is Failed with the service's own message, or with
// the status line, such as "403 Forbidden", when the body is empty. A 2xx answer still has to hold
// a readable profile.
TEST_F(GalleryCalls, ProfileOutcomes) {
  // A fragment without outer braces, so that rows can append further fields after it. Pasting it
  // in twice gives the row with a duplicate key.
  const std::string user = R"("user":{"name":"Ann","email":"ann@example.com","hasAvatar":true})";
  struct Case {
    Answer answer;
    Kind kind;
    std::string message = {};  // exact sentence for Failed, or the prefix when it ends in ": "
    // Runs on the fetched profile; rows that leave it null check no fields.
    std::function<void(const Me&)> check = nullptr;
  };
  // The reader is lenient in few places: unknown fields such as beta are ignored, storage and plan
  // may be missing or null, and a missing video counts as false. Capabilities may be missing,
  // which gives an empty list, but null fails. A plan without raw, a user without hasAvatar, a
  // negative or fractional byte count and a repeated user key each make the whole profile
  // unreadable.
  const Case cases[] = {
      {{200, "{" + user + R"(,"storage":{"usedBytes":5,"totalBytes":10},"capabilities":["eyes_state"],)"
                          R"("plan":{"id":"pro","name":"Pro","raw":true,"video":true},"beta":{"x":1}})"},
       Kind::Fetched, {},
       [](const Me& me) {
         EXPECT_EQ(me.user, (User{"Ann", "ann@example.com", true}));
         EXPECT_EQ(me.storage, (Storage{5, 10}));
         EXPECT_EQ(me.capabilities, std::vector<std::string>{"eyes_state"});
         EXPECT_EQ(me.plan, (Plan{"pro", "Pro", true, true}));
       }},
      {{200, "{" + user + "}"}, Kind::Fetched, {},
       [](const Me& me) {
         EXPECT_FALSE(me.storage);
         EXPECT_TRUE(me.capabilities.empty());
         EXPECT_FALSE(me.plan);
       }},
      {{200, "{" + user + R"(,"plan":null,"storage":null})"}, Kind::Fetched, {}, [](const Me& me) { EXPECT_FALSE(me.plan); }},
      {{200, "{" + user + R"(,"plan":{"id":"p","name":"P","raw":false}})"}, Kind::Fetched, {},
       [](const Me& me) { EXPECT_FALSE(me.plan->video); }},
      {{200, "{" + user + R"(,"capabilities":null})"}, Kind::Failed, std::string(kUnexpected)},
      {{200, "{" + user + R"(,"plan":{"id":"p","name":"P"}})"}, Kind::Failed, std::string(kUnexpected)},
      {{200, "{" + user + R"(,"storage":{"usedBytes":-5,"totalBytes":10}})"}, Kind::Failed, std::string(kUnexpected)},
      {{200, "{" + user + R"(,"storage":{"usedBytes":1.5,"totalBytes":10}})"}, Kind::Failed, std::string(kUnexpected)},
      {{200, R"({"user":{"name":"Ann","email":"a"}})"}, Kind::Failed, std::string(kUnexpected)},
      {{200, R"({"user":null})"}, Kind::Failed, std::string(kUnexpected)},
      {{200, R"({"plan":null})"}, Kind::Failed, std::string(kUnexpected)},
      {{200, "{" + user + "," + user + "}"}, Kind::Failed, std::string(kUnexpected)},
      // No JSON at all: the parser's line and column mean nothing to the photographer.
      {{204, ""}, Kind::Failed, std::string(kNoJson)},
      {{200, "<html>Sign in to the hotel network</html>", "text/html"}, Kind::Failed, std::string(kNoJson)},
      {{401, R"({"message":"This publish token was revoked."})"}, Kind::Failed, "This publish token was revoked."},
      {{403, ""}, Kind::Failed, "403 Forbidden"},
      {{404, R"({"message":"Whatever it says."})"}, Kind::NotFound},
      {{408, ""}, Kind::Transient},
      {{429, R"({"message":"Slow down."})"}, Kind::Transient},
      {{503, "<html>maintenance</html>", "text/html"}, Kind::Transient},
  };
  for (const auto& c : cases) {
    // Scripts the same path again for each row, so the newest answer has to take the place of the
    // one before.
    service_.on("GET", "/api/publish/me", c.answer);
    auto fetched = fetch_profile(*client_, service_.address(), "tok-7");
    const std::string label = std::to_string(c.answer.status) + " " + c.answer.body;
    // An assertion and not an expectation, since the checks below rely on the kind: c.check
    // dereferences fetched.me, which a failure need not have set.
    ASSERT_EQ(fetched.kind, c.kind) << label << "\n  " << fetched.message;
    if (c.kind == Kind::Failed) {
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(starts_with(fetched.message, c.message)) << label << "\n  " << fetched.message;
        // The prefix alone is not enough: text describing what could not be read must follow it.
        EXPECT_GT(fetched.message.size(), c.message.size()) << "the reader's description is missing";
      } else {
        EXPECT_EQ(fetched.message, c.message) << label;
      }
    }
    if (c.check) c.check(*fetched.me);
  }
  // Looks at the requests of the loop together: failed and refused fetches must have carried the
  // token just as the good ones did.
  for (const auto& r : service_.received()) EXPECT_EQ(r.authorization, "Bearer tok-7");
  // No connection at all is treated like a 503: something to try again, not a failure to show.
  EXPECT_EQ(fetch_profile(*client_, testing::unreachable_address(), "tok-7").kind, Kind::Transient);
}

// The token must never travel to wherever an answer points.
TEST_F(GalleryCalls, RedirectIsNotFollowedWithTheToken) {
  ScriptedService elsewhere;
  // A perfectly good profile waits at the other address. If the client followed the redirect, the
  // fetch would succeed as Eve instead of failing.
  elsewhere.on("GET", "/api/publish/me", {200, R"({"user":{"name":"Eve","email":"e","hasAvatar":false}})"});
  service_.on("GET", "/api/publish/me", {302, "", "", {{"Location", elsewhere.address() + "/api/publish/me"}}});
  // A 307 asks the client to repeat the request unchanged, a 302 is looser about it; neither may
  // be followed.
  service_.on("GET", "/api/lightroom/connect", {307, "", "", {{"Location", elsewhere.address() + "/api/lightroom/connect"}}});

  auto fetched = fetch_profile(*client_, service_.address(), "tok-7");
  EXPECT_EQ(fetched.kind, Kind::Failed);
  EXPECT_EQ(fetched.message, kRedirectNotFollowed);
  auto connection = fetch_connection(*client_, service_.address(), "tok-7");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), kRedirectNotFollowed);
  // The failure sentences alone would not prove that the token stayed here; the empty request list
  // of the other service does.
  EXPECT_TRUE(elsewhere.received().empty());
}

// fetch_connection makes up to two requests: the connection first, then the gallery list, which it
// asks for only once the connection has been read. The galleries inside the connection answer are
// a fallback for a service that has no list.
TEST_F(GalleryCalls, ConnectionAndGalleryList) {
  const std::string connection_body =
      R"({"workspace":{"id":"ws-1","name":"Hart Studio","plan":"x"},"galleries":[{"id":"g-old","title":"Old"}]})";
  const std::vector<Gallery> old_list{{"g-old", "Old", std::nullopt}};
  struct Case {
    std::string name;
    Answer connection;
    std::optional<Answer> list;  // none: the list must not be asked
    std::variant<ServiceConnection, std::string> expected;  // or the sentence (a prefix when it ends in ": ")
  };
  // Only a 404 from the list falls back to the connection's galleries, and it does so by status,
  // even though that row's body is a valid empty list. A list that succeeds wins even when it is
  // empty, and one that is refused or unreadable fails the whole fetch. The same 404 on the
  // connection itself is a failure. The last field of the expected record tells whether the list
  // was there.
  const Case cases[] = {
      {"list replaces the connection's galleries", {200, connection_body},
       Answer{200, R"({"galleries":[{"id":"g-2","title":"Two","photoCount":3},{"id":"g-1","title":"One","photoCount":null}]})"},
       ServiceConnection{{"ws-1", "Hart Studio"}, {{"g-2", "Two", 3}, {"g-1", "One", std::nullopt}}, true}},
      {"older service without the list", {200, connection_body}, Answer{404, R"({"galleries":[]})"},
       ServiceConnection{{"ws-1", "Hart Studio"}, old_list, false}},
      {"empty list", {200, connection_body}, Answer{200, R"({"galleries":[]})"}, ServiceConnection{{"ws-1", "Hart Studio"}, {}, true}},
      {"list refused", {200, connection_body}, Answer{401, R"({"message":"Sign in again."})"}, std::string("Sign in again.")},
      {"list unreadable", {200, connection_body}, Answer{200, R"({"galleries":[{"id":"g"}]})"}, std::string(kUnexpected)},
      {"list of another shape", {200, connection_body}, Answer{200, R"([{"id":"g","title":"T"}])"}, std::string(kUnexpected)},
      {"connection not found", {404, ""}, std::nullopt, std::string("404 Not Found")},
      {"connection refused", {403, R"({"error":"token_revoked"})"}, std::nullopt, std::string("token_revoked")},
      {"connection without workspace", {200, R"({"galleries":[]})"}, std::nullopt, std::string(kUnexpected)},
      {"connection workspace twice", {200, R"({"workspace":{"id":"a","name":"A"},"workspace":{"id":"b","name":"B"},"galleries":[]})"},
       std::nullopt, std::string(kUnexpected)},
  };
  for (const auto& c : cases) {
    // A new service per row keeps the request count to this row and leaves no list answer behind
    // from an earlier one.
    ScriptedService service;
    service.on("GET", "/api/lightroom/connect", c.connection);
    if (c.list) service.on("GET", "/api/publish/galleries", *c.list);
    auto got = fetch_connection(*client_, service.address(), "tok-3");
    // Two requests mean that the list was asked; a row without a list answer must stop after the
    // first.
    const bool asked_list = service.calls().size() == 2;
    EXPECT_EQ(asked_list, c.list.has_value()) << c.name;
    for (const auto& r : service.received()) EXPECT_EQ(r.authorization, "Bearer tok-3") << c.name;
    if (auto* expected = std::get_if<ServiceConnection>(&c.expected)) {
      // Stops here on a failure, because the next check dereferences the result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *expected) << c.name;
    } else {
      const std::string& sentence = std::get<std::string>(c.expected);
      ASSERT_FALSE(got) << c.name;
      if (sentence.ends_with(": ")) {
        EXPECT_TRUE(starts_with(got.error().text(), sentence)) << c.name << ": " << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), sentence) << c.name;
      }
    }
  }
  auto unreachable = fetch_connection(*client_, testing::unreachable_address(), "tok-3");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(starts_with(unreachable.error().text(), "Could not reach Plumeris: ")) << unreachable.error().text();
}

// The calls that name the failure word for word: a request that got no answer is "error sending
// request for url (...)" with the address asked, a body that is not the record "error decoding
// response body".
TEST_F(GalleryCalls, TransportFailuresAreNamedInTheClientsWords) {
  const std::string refused = testing::unreachable_address();
  const std::string gallery = "g-1";
  struct Call {
    std::string name;
    std::string path;  // as sent
    std::function<std::optional<std::string>(const std::string& server)> run;  // the failure's sentence
  };
  // Turns a result of any record type into its failure sentence, or nothing on success. An
  // unexpected success then compares unequal to the wanted sentence, and error() is not touched on
  // a result that has none.
  auto sentence = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().text();
  };
  // Each call takes the server as an argument, so the same entry runs first against the refusing
  // address and later against a scripted service. The two collection calls share a path and differ
  // in what they do there.
  const Call calls[] = {
      {"connection", "/api/lightroom/connect",
       [&](const std::string& server) { return sentence(fetch_connection(*client_, server, "tok")); }},
      {"gallery creation", "/api/publish/galleries",
       [&](const std::string& server) { return sentence(create_gallery(*client_, {server, "tok"}, "Lee")); }},
      {"collection list", "/api/publish/galleries/g-1/collections",
       [&](const std::string& server) { return sentence(list_collections(*client_, {server, "tok"}, gallery)); }},
      {"collection creation", "/api/publish/galleries/g-1/collections",
       [&](const std::string& server) { return sentence(create_collection(*client_, {server, "tok"}, gallery, "N")); }},
  };
  for (const auto& call : calls) {
    // The sentence holds the full address asked, for example the refusing address followed by
    // /api/publish/galleries, so this also pins the path each call uses.
    EXPECT_EQ(call.run(refused), "Could not reach Plumeris: error sending request for url (" + refused + call.path + ")")
        << call.name;
  }

  // Bodies that arrive whole but are not the record: broken JSON, and JSON of another shape.
  const std::string not_the_record = "Unexpected Plumeris response: error decoding response body";
  // The first body breaks off inside the object; the second is valid JSON, but has the record
  // wrapped in an array.
  for (const std::string body : {R"({"id":"g-1","title":)", R"([{"id":"g-1","title":"Lee"}])"}) {
    ScriptedService service;
    // Answers both methods on each path, so the table need not say which call reads and which one
    // creates.
    for (const auto& method : {"GET", "POST"}) {
      service.on(method, "/api/publish/galleries", {200, body});
      service.on(method, "/api/publish/galleries/g-1/collections", {200, body});
      service.on(method, "/api/lightroom/connect", {200, body});
    }
    for (const auto& call : calls) {
      if (call.name == "connection") continue;  // its sentence carries the reader's own description
      EXPECT_EQ(call.run(service.address()), not_the_record) << call.name << ": " << body;
    }
    // The two browser approval calls are not in the table, which is about paths, but must word an
    // unreadable body the same way.
    EXPECT_EQ(sentence(start_browser_approval(*client_, service.address())), not_the_record) << body;
    EXPECT_EQ(sentence(poll_browser_approval(*client_, service.address(), "dc")), not_the_record) << body;
  }
}

}  // namespace
}  // namespace tarnwick::gallery
