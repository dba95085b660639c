/*
 * Checks how an HTTP outcome from the gallery service becomes either a parsed original or one kind
 * of failure with its message and upgrade address. A table pairs a status and body with the
 * failure expected, and each row passes through answer() and failure_of() into
 * classify_original_answer. The second test covers outcomes with no answer, and successes whose
 * body can or can't be read.
 */
#include "originals/answers.h"

#include <gtest/gtest.h>

#include "originals/addresses.h"

namespace tarnwick::originals {
namespace {

using Kind = OriginalFailure::Kind;

using tarnwick::testing::kServer;
// The upgrade address expected when a plan is required but the answer offers no usable link.
const std::string kPlanPage = kServer + "/studio/settings/plan";

http::Outcome answer(long status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Expects a failure. If the answer is classified as a success, the test is marked failed and an
// empty failure is returned, so the caller can go on comparing without reading an error that isn't
// there.
OriginalFailure failure_of(const http::Outcome& outcome) {
  auto r = classify_original_answer(kServer, outcome, AnswerReader<Original>(read_complete_answer));
  EXPECT_FALSE(r);
  return r ? OriginalFailure{} : r.error();
}

TEST(ClassifyOriginalAnswer, EveryStatusEndsInOneKind) {
  struct Case {
    long status;
    std::string body;
    OriginalFailure expected;
  };
  // The body can change what a status means. A 403 with a link asks for a plan, but without one
  // the gallery counts as missing. At 422 the error code must match exactly: a trailing space or a
  // capital letter makes it an ordinary refusal. A blank message gives way to the error text, and
  // a usable one is kept with its spaces. At 503 the body is not consulted, so its
  // checksum_mismatch still ends in a retry.
  const Case cases[] = {
      {401, R"({"message": "token revoked"})", {Kind::SignedOut}},
      {402, "", {Kind::PlanRequired, std::string(kPlanRequired), kPlanPage}},
      {402, R"({"message": "Upgrade to Studio", "upgradeUrl": "/studio/billing?from=raw"})",
       {Kind::PlanRequired, "Upgrade to Studio", kServer + "/studio/billing?from=raw"}},
      // upgradeUrl is the first choice, href the second.
      {402, R"({"href": "/studio/h", "upgradeUrl": "/studio/u"})", {Kind::PlanRequired, std::string(kPlanRequired), kServer + "/studio/u"}},
      {403, R"({"href": "/studio/h"})", {Kind::PlanRequired, std::string(kPlanRequired), kServer + "/studio/h"}},
      // An upgrade address outside the studio is never handed on.
      {402, R"({"upgradeUrl": "https://evil.example/studio/x"})", {Kind::PlanRequired, std::string(kPlanRequired), kPlanPage}},
      {402, R"({"upgradeUrl": "/api/x"})", {Kind::PlanRequired, std::string(kPlanRequired), kPlanPage}},
      {403, "", {Kind::Missing, std::string(kNotInStudio)}},
      {403, R"({"error": "forbidden"})", {Kind::Missing, "forbidden"}},
      {404, R"({"message": "  ", "error": "gallery_gone"})", {Kind::Missing, "gallery_gone"}},
      {404, R"({"message": " Gone. "})", {Kind::Missing, " Gone. "}},
      {422, R"({"error": "checksum_mismatch", "message": "bad"})", {Kind::ChecksumMismatch}},
      {422, R"({"error": "checksum_mismatch "})", {Kind::Refused, "checksum_mismatch "}},
      {422, R"({"error": "Checksum_Mismatch", "message": "Checksum differs"})", {Kind::Refused, "Checksum differs"}},
      {400, "<html>", {Kind::Refused, "Plumeris refused the original (HTTP 400)"}},
      {409, R"({"message": "\t"})", {Kind::Refused, "Plumeris refused the original (HTTP 409)"}},
      {307, "", {Kind::Refused, "Plumeris refused the original (HTTP 307)"}},
      {408, "", {Kind::Retry}},
      {429, "", {Kind::Retry}},
      {503, R"({"error": "checksum_mismatch", "message": "m"})", {Kind::Retry}},
      {600, "", {Kind::Retry}},
  };
  for (const auto& c : cases) {
    OriginalFailure got = failure_of(answer(c.status, c.body));
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.expected.kind)) << c.status << " " << c.body;
    EXPECT_EQ(got.message, c.expected.message) << c.status << " " << c.body;
    EXPECT_EQ(got.upgrade_url, c.expected.upgrade_url) << c.status << " " << c.body;
  }
}

TEST(ClassifyOriginalAnswer, NoAnswerIsRetryAndAnUnreadableSuccessIsRefused) {
  EXPECT_EQ(failure_of(std::unexpected(http::Failure{"Couldn't connect to server"})).kind, Kind::Retry);

  // The id is a number where a string is needed, so this success can't be read. It ends as
  // refused, not as a retry.
  OriginalFailure wrong = failure_of(answer(200, R"({"id": 5})"));
  EXPECT_EQ(wrong.kind, Kind::Refused);
  EXPECT_EQ(wrong.message, "Unexpected Plumeris response: data did not match any variant of untagged enum Body");

  http::Response broken;
  broken.status = 200;
  // A body that failed to decode is reported with the client's own error text, even though the
  // status is 200.
  broken.body_error = "error decoding response body";
  EXPECT_EQ(failure_of(broken).message, "Unexpected Plumeris response: error decoding response body");

  auto read = classify_original_answer(kServer, answer(201, R"({"id": "o", "status": "complete"})"),
                                       AnswerReader<Original>(read_complete_answer));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "o");
}

}  // namespace
}  // namespace tarnwick::originals
