// The Plumeris stand-in's own promises that the gallery tests lean on without checking: broken
// answers really break for a libcurl client, the approval page cannot be scripted through its
// code, the publish calls refuse tokens the stand-in never issued, and a photo whose digest does
// not match its bytes is refused like the real service refuses it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "gallery/photo_publish.h"
#include "gallery/standin_fetch.h"
#include "standin.h"
#include "standin_data.h"

namespace tarnwick::standin {
namespace {

TEST(PlumerisStandIn, BrokenAnswersBreakForTheClientAndOnlyAsOftenAsScripted) {
  PlumerisStandIn standin;
  const std::string token = standin.issue_token();
  const std::string me = standin.address() + "/api/publish/me";
  const std::vector<std::string> auth{"Authorization: Bearer " + token};

  struct Case {
    Scripted::Break breaks;
    CURLcode code;
    long status;  // 0: no answer arrived at all
  };
  // Drop closes without a byte, so curl has no status to report and leaves it at 0. Truncate gets
  // the status line out, so 200 is seen, but the body ends before its stated length.
  for (const Case& c : {Case{Scripted::Break::Drop, CURLE_GOT_NOTHING, 0},
                        Case{Scripted::Break::Truncate, CURLE_PARTIAL_FILE, 200}}) {
    SCOPED_TRACE(static_cast<int>(c.breaks));
    standin.clear_seen();
    // The last argument is how many requests get this answer: the two in the loop use it up, and
    // the third reaches the normal reply.
    standin.script("GET", "/api/publish/me", Scripted{.status = 200, .body = R"({"user":)", .breaks = c.breaks}, 2);
    for (int i = 0; i < 2; ++i) {
      Got got = fetch("GET", me, auth);
      EXPECT_EQ(got.code, c.code);
      EXPECT_EQ(got.status, c.status);
    }
    Got after = fetch("GET", me, auth);
    EXPECT_EQ(after.code, CURLE_OK);
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("\"Demo Photographer\""), std::string::npos);
    // Each broken answer went to one request: the client never resent one on its own.
    EXPECT_EQ(standin.seen().size(), 3u);
  }
}

TEST(PlumerisStandIn, ApprovalPageEscapesTheCodeAndItsFormApproves) {
  PlumerisStandIn standin;
  // Decoded, the code is <script>alert("x")</script>. The page has to show it with its brackets
  // and quotes as entities, so both the absence of the raw tag and the presence of the escaped
  // text are checked.
  Got hostile = fetch("GET", standin.address() + "/studio/lightroom/connect?code=%3Cscript%3Ealert(%22x%22)%3C%2Fscript%3E");
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos);
  EXPECT_NE(hostile.body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"), std::string::npos);

  const std::string connect = standin.address() + "/api/lightroom/connect";
  Got start = fetch("POST", connect, {"Content-Type: application/json"},
                    R"({"action":"start","client":"tarnwick","scopes":["gallery_share"]})");
  ASSERT_EQ(start.status, 200);
  std::string user_code, device_code;
  standin.edit([&](Data& d) {
    user_code = d.approvals.back().user_code;
    device_code = d.approvals.back().device_code;
  });
  // One body serves both polls: 202 while the approval is pending, then 200 with a token once the
  // form has been posted.
  const std::string poll = R"({"action":"poll","deviceCode":")" + device_code + R"("})";
  EXPECT_EQ(fetch("POST", connect, {"Content-Type: application/json"}, poll).status, 202);

  // What a person's browser does: the page offers the form, the form approves.
  Got page = fetch("GET", standin.address() + "/studio/lightroom/connect?code=" + user_code);
  EXPECT_NE(page.body.find("action=\"/studio/lightroom/connect/approve\""), std::string::npos);
  Got approved = fetch("POST", standin.address() + "/studio/lightroom/connect/approve",
                       {"Content-Type: application/x-www-form-urlencoded"},
                       "code=" + user_code + "&studio=" + kDemoStudio);
  EXPECT_EQ(approved.status, 200);
  Got token = fetch("POST", connect, {"Content-Type: application/json"}, poll);
  EXPECT_EQ(token.status, 200);
  EXPECT_NE(token.body.find("\"token\":\"plm_"), std::string::npos);
}

TEST(PlumerisStandIn, PublishCallsRefuseTokensItNeverIssued) {
  PlumerisStandIn standin;
  // The refused token is this one with an "x" added, so a check that compared just the beginning
  // would let it through and fail the test.
  const std::string good = standin.issue_token();
  struct Call {
    std::string method;
    std::string path;
  };
  const std::vector<Call> calls{
      {"GET", "/api/publish/me"},
      {"GET", "/api/lightroom/connect"},
      {"GET", "/api/publish/galleries"},
      {"POST", "/api/publish/galleries"},
      {"GET", std::string("/api/publish/galleries/") + kDemoGallery + "/share"},
  };
  for (const Call& call : calls) {
    // An empty string stands for sending no Authorization header at all, so the five calls are
    // tried twice, making ten requests.
    for (const std::string& header : {std::string{}, "Authorization: Bearer " + good + "x"}) {
      SCOPED_TRACE(call.method + " " + call.path + " with " + header);
      Got got = fetch(call.method, standin.address() + call.path,
                      header.empty() ? std::vector<std::string>{} : std::vector<std::string>{header},
                      R"({"title":"Party"})");
      EXPECT_EQ(got.status, 401);
      EXPECT_NE(got.body.find(R"("error":"unauthorized")"), std::string::npos);
    }
  }
  // The unaltered token is accepted, which shows that the refusals above came from the added
  // character and not from a token that works nowhere.
  Got me = fetch("GET", standin.address() + "/api/publish/me", {"Authorization: Bearer " + good});
  EXPECT_EQ(me.status, 200);
}

TEST(PlumerisStandIn, APhotoIsStoredOnlyWhenItsDigestMatchesItsBytes) {
  PlumerisStandIn standin;
  const std::string token = standin.issue_token();
  // The space after \xE0 is needed: a hex escape takes in as many hex digits as follow, so an "a"
  // directly behind it would become part of the escape.
  const std::string jpeg = "\xFF\xD8\xFF\xE0 a tiny photo";
  const std::string other = "\xFF\xD8\xFF\xE0 another photo";
  auto digest = [](const std::string& bytes) {
    return gallery::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  // %3A is an encoded colon, so the collection id arrives as "tarnwick:" followed by the gallery
  // id.
  const std::string url = standin.address() + "/api/lightroom/publish?galleryId=" + kDemoGallery +
                          "&collectionId=tarnwick%3A" + kDemoGallery +
                          "&collectionName=Tarnwick&photoId=p1&filename=IMG_0001.jpg";
  // The body is the same jpeg each time and the digest header alone varies, so a different answer
  // can come from nothing else in the request.
  auto publish = [&](const std::string& sha) {
    return fetch("POST", url, {"Authorization: Bearer " + token, "Content-Type: image/jpeg", "x-sha256: " + sha},
                 jpeg);
  };
  auto stored = [&] {
    std::size_t n = 0;
    standin.edit([&](Data& data) { n = data.photos.size(); });
    return n;
  };

  // A digest of other bytes, and one of the photo with its last byte cut off.
  for (const std::string& wrong : {digest(other), digest(jpeg.substr(0, jpeg.size() - 1))}) {
    // Both wrong digests are well-formed SHA-256 hex, so the 400 is about the mismatch and not
    // about the header's form.
    Got got = publish(wrong);
    EXPECT_EQ(got.status, 400);
    // Comparing parsed JSON leaves key order and spacing out of the check, while an extra or
    // missing field would still fail it.
    EXPECT_EQ(nlohmann::json::parse(got.body),
              (nlohmann::json{{"error", "invalid_request"}, {"message", "\"x-sha256\" doesn't match the photo's bytes."}}));
  }
  // Zero here makes the count of one below prove that the accepted photo was stored and neither
  // refused one was.
  EXPECT_EQ(stored(), 0u);

  Got got = publish(digest(jpeg));
  EXPECT_EQ(got.status, 201) << got.body;
  EXPECT_EQ(stored(), 1u);
}

}  // namespace
}  // namespace tarnwick::standin
