#include "gallery/video.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gallery/service.h"
#include "gallery/status_report.h"
#include "standin.h"
#include "standin_data.h"
#include "testing/serve_http.h"

namespace tarnwick::gallery {
namespace {

using standin::PlumerisStandIn;

// Base address given to the readers and URL builders. An accepted relative upgrade link is joined
// to it, so "/studio/billing?x=1" comes back with this in front.
constexpr std::string_view kServer = "https://plumeris.test";
// Expected upgrade address when a plan refusal has no href or one that isn't accepted. The literal
// repeats the host of kServer, so the two must change together.
const std::string kPlanFallback = "https://plumeris.test/studio/settings/plan";

// Builds an outcome in which an HTTP response did arrive; a connection failure is the other side
// of the outcome and is made with std::unexpected. Setting body_error stands for a body that
// couldn't be read to its end, which must give a refusal even under status 200.
http::Outcome answer(long status, std::string body, std::optional<std::string> body_error = std::nullopt) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.body_error = std::move(body_error);
  return r;
}

// Omitted texts are empty and still take part in the comparison. A bare
// refused(RefusalKind::TryLater) for the 500 case thus demands that none of the HTML body turns up
// in the message.
VideoRefusal refused(RefusalKind kind, std::string message = {}, std::string upgrade = {}) {
  return VideoRefusal{kind, std::move(message), std::move(upgrade)};
}

// Text for failure messages only. error() is read only when there is no value, as reading it
// otherwise is undefined, and credentials are merely mentioned, so their signature stays out of
// the test log.
std::string describe(const VideoResult<VideoUpload>& r) {
  if (r) return "upload " + r->video.id + " " + r->video.status + (r->upload ? " with credentials" : "");
  return "refusal " + std::to_string(static_cast<int>(r.error().kind)) + " [" + r.error().message + "] [" +
         r.error().upgrade_url + "]";
}

// Runs each outcome through both readers and expects the same refusal from each, so the two can't
// drift apart in how they sort statuses.
TEST(VideoAnswers, EveryStatusClassBecomesItsRefusal) {
  const std::string unreadable = "Unexpected Plumeris response: error decoding response body";
  struct Case {
    http::Outcome outcome;
    VideoRefusal want;
  };
  // Codes are matched exactly: a 403 with "Video_Requires_Paid_Plan" is no plan hold but an
  // ordinary refusal with that code as its message. Under an unknown code the body's message comes
  // first, then the code, then a fixed text: 409 "busy" gives "busy", 409 without a body gives the
  // text with its number. A blank message counts as absent, so the row with an empty code and a
  // blank message ends in an empty text.
  const Case cases[] = {
      {std::unexpected(http::Failure{"Couldn't connect to server"}), refused(RefusalKind::TryLater)},
      {answer(500, "<html>Bad gateway</html>"), refused(RefusalKind::TryLater)},
      {answer(599, ""), refused(RefusalKind::TryLater)},
      {answer(429, R"({"message":"Slow down"})"), refused(RefusalKind::TryLater)},
      {answer(408, ""), refused(RefusalKind::TryLater)},
      {answer(401, R"({"message":"Token revoked"})"), refused(RefusalKind::SignInEnded)},
      {answer(403, R"({"error":"video_requires_paid_plan"})"),
       refused(RefusalKind::PlanHold, std::string(kVideoNeedsPlan), kPlanFallback)},
      {answer(403, R"({"error":"video_requires_paid_plan","message":"Upgrade to Studio","href":"/studio/billing?x=1"})"),
       refused(RefusalKind::PlanHold, "Upgrade to Studio", "https://plumeris.test/studio/billing?x=1")},
      {answer(403, R"({"error":"video_requires_paid_plan","href":"https://evil.example/studio/plan"})"),
       refused(RefusalKind::PlanHold, std::string(kVideoNeedsPlan), kPlanFallback)},
      {answer(403, R"({"error":"video_requires_paid_plan","href":"/account/plan"})"),
       refused(RefusalKind::PlanHold, std::string(kVideoNeedsPlan), kPlanFallback)},
      {answer(403, R"({"error":"video_requires_paid_plan","href":"@evil.example/studio/plan"})"),
       refused(RefusalKind::PlanHold, std::string(kVideoNeedsPlan), kPlanFallback)},
      {answer(403, R"({"error":"video_requires_paid_plan","message":"   "})"),
       refused(RefusalKind::PlanHold, std::string(kVideoNeedsPlan), kPlanFallback)},
      {answer(403, R"({"error":"Video_Requires_Paid_Plan"})"), refused(RefusalKind::NotInStudio, "Video_Requires_Paid_Plan")},
      {answer(403, R"({"error":"forbidden","message":"Not your gallery"})"),
       refused(RefusalKind::NotInStudio, "Not your gallery")},
      {answer(403, "{}"), refused(RefusalKind::NotInStudio, std::string(kVideoNotInStudio))},
      {answer(404, "<html>Not found</html>"), refused(RefusalKind::NotInStudio, std::string(kVideoNotInStudio))},
      {answer(409, R"({"error":"video_not_enabled","message":"Ask the studio owner"})"),
       refused(RefusalKind::NotEnabled, "Ask the studio owner")},
      {answer(409, R"({"error":"video_not_enabled"})"), refused(RefusalKind::NotEnabled, std::string(kVideoNotEnabled))},
      {answer(409, R"({"error":"busy"})"), refused(RefusalKind::Refused, "busy")},
      {answer(409, ""), refused(RefusalKind::Refused, "Plumeris refused the video (HTTP 409)")},
      {answer(410, ""), refused(RefusalKind::Refused, "Plumeris refused the video (HTTP 410)")},
      {answer(302, ""), refused(RefusalKind::Refused, "Plumeris refused the video (HTTP 302)")},
      // A refusal body with a member of the wrong type reads as no body at all.
      {answer(400, R"({"error":"bad","message":5})"), refused(RefusalKind::Refused, "Plumeris refused the video (HTTP 400)")},
      {answer(400, R"({"error":"","message":" "})"), refused(RefusalKind::Refused, "")},
      {answer(400, R"({"message":"A"}{"message":"B"})"), refused(RefusalKind::Refused, "Plumeris refused the video (HTTP 400)")},
      {answer(200, "", "Connection died"), refused(RefusalKind::Refused, "Unexpected Plumeris response: Connection died")},
      {answer(200, "not json"), refused(RefusalKind::Refused, unreadable)},
      {answer(204, ""), refused(RefusalKind::Refused, unreadable)},
  };
  for (const Case& c : cases) {
    // The status and body exist only when the outcome holds a response, so the first case needs
    // wording of its own.
    const std::string what = c.outcome ? std::to_string(c.outcome->status) + " " + c.outcome->body : "no answer";
    auto upload = read_video_upload_response(c.outcome, kServer);
    // Must be an ASSERT: error() on the next line may only be read when there is no value. It also
    // leaves the whole test, so later cases don't run after such a failure.
    ASSERT_FALSE(upload) << what << " gave " << describe(upload);
    EXPECT_EQ(upload.error(), c.want) << what << " gave " << describe(upload);
    auto video = read_video_response(c.outcome, kServer);
    ASSERT_FALSE(video) << what;
    EXPECT_EQ(video.error(), c.want) << what;
  }
}

// Unknown members are passed over, but a known member that is missing, doubled or of the wrong
// type spoils the whole answer; no partly filled record comes back.
TEST(VideoAnswers, RecordsAreReadStrictly) {
  const std::string unreadable = "Unexpected Plumeris response: error decoding response body";
  // Spliced unquoted into the first upload case, with its decoded form in read_credentials below;
  // change both together. The negative expire shows that the number is read as signed and not
  // checked for its sign.
  const std::string credentials =
      R"({"endpoint":"https://video.bunnycdn.com/tusupload","libraryId":"L","videoId":"H","signature":"S","expire":-5})";
  const Credentials read_credentials{"https://video.bunnycdn.com/tusupload", "L", "H", "S", -5};

  struct UploadCase {
    std::string body;
    std::optional<VideoUpload> want;  // none: unreadable
  };
  // Absent and null "upload" both mean no credentials, yet an upload object lacking "expire" is an
  // error and not read as absent. An expire of 1.5 is no integer, and 9223372036854775808 is one
  // more than a signed 64-bit number can hold, so it must be refused, not wrapped to a negative.
  // The last row shows that this reader takes no bare record, unlike read_video_response.
  const UploadCase uploads[] = {
      {R"({"video":{"id":"v1","status":"uploading"},"upload":)" + credentials + "}",
       VideoUpload{{"v1", "uploading", std::nullopt}, read_credentials}},
      {R"({"video":{"id":"v1","status":"uploading","error":null,"extra":[1]},"upload":null,"more":{}})",
       VideoUpload{{"v1", "uploading", std::nullopt}, std::nullopt}},
      {R"( {"video":{"id":"v1","status":"failed","error":"Codec"}} )", VideoUpload{{"v1", "failed", "Codec"}, std::nullopt}},
      {R"({"video":{"id":"v1","status":"uploading"},"upload":{"endpoint":"e","libraryId":"L","videoId":"H","signature":"S"}})",
       std::nullopt},
      {R"({"video":{"id":"v1","status":"uploading"},"upload":{"endpoint":"e","libraryId":"L","videoId":"H","signature":"S","expire":1.5}})",
       std::nullopt},
      {R"({"video":{"id":"v1","status":"uploading"},"upload":{"endpoint":"e","libraryId":"L","videoId":"H","signature":"S","expire":9223372036854775808}})",
       std::nullopt},
      {R"({"video":{"id":"v1","id":"v2","status":"uploading"}})", std::nullopt},
      {R"({"video":{"id":"v1","status":"uploading"}} x)", std::nullopt},
      {R"({"video":{"id":"v1"}})", std::nullopt},
      {R"({"video":{"id":7,"status":"uploading"}})", std::nullopt},
      {R"({"video":{"id":"v1","status":null}})", std::nullopt},
      {R"({"id":"v1","status":"uploading"})", std::nullopt},
  };
  for (const UploadCase& c : uploads) {
    auto r = read_video_upload_response(answer(200, c.body), kServer);
    if (c.want) {
      ASSERT_TRUE(r) << c.body << " gave " << describe(r);
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body << " gave " << describe(r);
      // A 200 that can't be decoded is a final refusal, not a reason to try later.
      EXPECT_EQ(r.error(), refused(RefusalKind::Refused, unreadable)) << c.body;
    }
  }

  struct VideoCase {
    std::string body;
    std::optional<Video> want;
  };
  const Video ready{"v1", "ready", std::nullopt};
  // The record may be wrapped in "video" or stand bare, and a valid wrapped one wins: with both
  // present, "v1" is returned and "other" is ignored. When the wrapped one lacks its status, the
  // outer object is tried, and as that has no id either the answer is unreadable.
  const VideoCase videos[] = {
      {R"({"video":{"id":"v1","status":"ready"}})", ready},
      {R"({"id":"v1","status":"ready"})", ready},
      {R"({"video":{"id":"v1","status":"ready"},"id":"other","status":"failed"})", ready},
      // A `video` member that is no record: the object itself is tried.
      {R"({"video":5,"id":"v1","status":"ready"})", ready},
      {R"({"video":{"id":"v1"}})", std::nullopt},
      {R"([{"id":"v1","status":"ready"}])", std::nullopt},
      {R"({"id":"v1","status":"failed","error":"Codec"})", Video{"v1", "failed", "Codec"}},
  };
  for (const VideoCase& c : videos) {
    auto r = read_video_response(answer(200, c.body), kServer);
    if (c.want) {
      ASSERT_TRUE(r) << c.body << " gave " << r.error().message;
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), refused(RefusalKind::Refused, unreadable)) << c.body;
    }
  }
}

// Pins the exact text sent, so a change in escaping, member order or spacing fails here.
TEST(VideoRequests, PathsKeysAndBodies) {
  // Each id is escaped as a single path segment: the space becomes "+" and the slash "%2F", so an
  // id can't add a level to the path.
  EXPECT_EQ(videos_url(kServer, "a b/c"), "https://plumeris.test/api/publish/galleries/a+b%2Fc/videos");
  EXPECT_EQ(video_url(kServer, "g", "v+1/..", "retry"),
            "https://plumeris.test/api/publish/galleries/g/videos/v%2B1%2F../retry");
  EXPECT_EQ(video_url(kServer, "g", "v1"), "https://plumeris.test/api/publish/galleries/g/videos/v1");

  // The key is built from its inputs alone, with "unsorted" in place of a missing collection.
  // Asking again for the same video thus gives the same key, which is what lets a repeated create
  // find its first record.
  EXPECT_EQ(video_idempotency_key("g", std::nullopt, "0123abcd"), "tarnwick:g:unsorted:0123abcd");
  EXPECT_EQ(video_idempotency_key("g", "col-1", "0123abcd"), "tarnwick:g:col-1:0123abcd");

  // Five billion bytes is above the 32-bit limit of 4294967295, so the size must stay 64 bits wide
  // all the way into the JSON.
  CreateVideoRequest request{"g", "tarnwick:g:unsorted:d", "MVI_0001.MP4", "video/mp4", 5'000'000'000, std::nullopt};
  EXPECT_EQ(create_video_body(request),
            R"({"idempotencyKey":"tarnwick:g:unsorted:d","filename":"MVI_0001.MP4","contentType":"video/mp4","bytes":5000000000})");
  // An empty collection id differs from none: it is sent as an empty string, while std::nullopt
  // leaves the member out.
  request.collection_id = "";
  EXPECT_EQ(create_video_body(request),
            R"({"idempotencyKey":"tarnwick:g:unsorted:d","filename":"MVI_0001.MP4","contentType":"video/mp4","bytes":5000000000,"collectionId":""})");
}

class VideoCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { access_ = GalleryAccess{service_.address(), service_.issue_token(), new_gallery_client()}; }

  // Called twice with the default key it gives two equal requests, which the create test uses to
  // repeat a call and to rebuild the expected body.
  CreateVideoRequest request(std::string key = "tarnwick:gal-smith-jones:unsorted:d1") {
    return CreateVideoRequest{standin::kDemoGallery, std::move(key), "MVI_0001.MP4", "video/mp4", 1234, std::nullopt};
  }

  // Declared before access_, so it is destroyed after it and the client is let go while the
  // service still exists.
  PlumerisStandIn service_;
  GalleryAccess access_;
};

// Takes one video from uploading through processing to ready, then forces it to failed and retries
// it. The steps depend on each other and the request log is checked by position, so an added call
// shifts the numbers below.
TEST_F(VideoCallsTest, CreateCompleteAndFollowAVideo) {
  auto created = create_gallery_video(access_, request());
  ASSERT_TRUE(created) << describe(created);
  EXPECT_EQ(created->video.status, "uploading");
  ASSERT_TRUE(created->upload);
  EXPECT_EQ(created->upload->endpoint, "https://video.bunnycdn.com/tusupload");

  auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/publish/galleries/gal-smith-jones/videos");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + access_.token);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Ties the bytes received to create_video_body, whose exact output PathsKeysAndBodies pins.
  EXPECT_EQ(seen[0].body, create_video_body(request()));

  // The same key names the same record, with credentials for the same host video.
  auto again = create_gallery_video(access_, request());
  ASSERT_TRUE(again) << describe(again);
  EXPECT_EQ(again->video.id, created->video.id);
  EXPECT_EQ(again->upload->video_id, created->upload->video_id);

  const std::string id = created->video.id;
  auto completed = complete_gallery_video(access_, standin::kDemoGallery, id);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status, "processing");
  auto first_look = fetch_gallery_video(access_, standin::kDemoGallery, id);
  auto second_look = fetch_gallery_video(access_, standin::kDemoGallery, id);
  ASSERT_TRUE(first_look && second_look);
  EXPECT_EQ(first_look->status + " " + second_look->status, "processing ready");

  // A failed video comes back from retry under credentials for a new host video.
  service_.edit([&](standin::Data& d) {
    // Marking every video is enough, since the repeated create gave back the first record and
    // added none.
    for (auto& v : d.videos) v.status = "failed";
  });
  auto retried = retry_gallery_video(access_, standin::kDemoGallery, id);
  ASSERT_TRUE(retried) << describe(retried);
  EXPECT_EQ(retried->video.status, "uploading");
  ASSERT_TRUE(retried->upload);
  EXPECT_NE(retried->upload->video_id, created->upload->video_id);

  seen = service_.seen();
  // Two creates, one complete, two fetches and one retry make six, so the retry sits at index 5.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5].method + " " + seen[5].path, "POST /api/publish/galleries/gal-smith-jones/videos/" + id + "/retry");
  EXPECT_EQ(seen[5].body, "");
}

TEST_F(VideoCallsTest, RefusalsFromTheService) {
  auto unknown = fetch_gallery_video(access_, standin::kDemoGallery, "no-such-video");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), refused(RefusalKind::NotInStudio, "This video isn't in your studio."));

  service_.edit([](standin::Data& d) { d.users.front().profile.plan.reset(); });
  auto held = create_gallery_video(access_, request());
  ASSERT_FALSE(held);
  // The fallback link is built on the address the call went to, so kPlanFallback, with its fixed
  // host, can't be used here.
  EXPECT_EQ(held.error(), refused(RefusalKind::PlanHold, std::string(kVideoNeedsPlan),
                                  service_.address() + "/studio/settings/plan"));

  GalleryAccess signed_out = access_;
  signed_out.token = "revoked";
  // The video "v" was not created either, yet the answer is about the sign-in: the token is judged
  // before the video is looked up.
  auto ended = complete_gallery_video(signed_out, standin::kDemoGallery, "v");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, RefusalKind::SignInEnded);
}

// A service that sends every gallery call elsewhere, and counts who followed.
class RedirectingService {
 public:
  RedirectingService() {
    // Status 307 asks a client to repeat the same method and body at the new address, so a client
    // that followed would arrive as a POST at the counting handler.
    server_.Post(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/elsewhere");
    });
    server_.Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++followed_;
      // A valid record, so a call that followed the redirect would report success and fail the
      // test's ASSERT_FALSE too.
      res.set_content(R"({"video":{"id":"v","status":"ready"}})", "application/json");
    });
    // Binding before the thread starts fixes the port, so address() is right as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarnwick::testing::serve_in_background(server_);
  }
  ~RedirectingService() {
    // Stop first: the thread is serving until then, and join would wait without end. Leaving out
    // the join would end the program when the thread member is destroyed.
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int followed() const { return followed_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Raised on a server thread and read on the test's thread, hence atomic.
  std::atomic<int> followed_{0};
};

TEST(BearerCalls, NeverFollowARedirect) {
  RedirectingService service;
  const GalleryAccess access{service.address(), "secret-token", new_gallery_client()};

  auto created = create_gallery_video(access, CreateVideoRequest{"g", "k", "a.mp4", "video/mp4", 1, std::nullopt});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), refused(RefusalKind::Refused, "Plumeris refused the video (HTTP 307)"));
  auto completed = complete_gallery_video(access, "g", "v");
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), refused(RefusalKind::Refused, "Plumeris refused the video (HTTP 307)"));
  // The ingest report carries the same token but has its own result type, so the redirect shows up
  // as a plain text and not as a video refusal.
  auto report = send_ingest_report(IngestReport{"j", "g", std::nullopt, {1, 0, 0}, "uploading", std::nullopt}, access);
  EXPECT_EQ(report, ReportResult(std::unexpected("Plumeris answered 307")));
  // Checked last so that it covers all three calls above.
  EXPECT_EQ(service.followed(), 0);
}

}  // namespace
}  // namespace tarnwick::gallery
