// Answers of the Plumeris stand-in that no working service gives: far longer than any answer,
// later than the time limit, or no JSON at all. Each ends its call with a sentence of ours, and
// an answer too long to be one is not read on, so it costs the process no more than the limit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gallery/connection.h"
#include "gallery/galleries.h"
#include "gallery/service.h"
#include "standin.h"
#include "standin_data.h"
#include "testing/peak_memory.h"

namespace tarnwick::gallery {
namespace {

using namespace std::chrono_literals;
using standin::Scripted;

// Far past every limit, and sent whole by the stand-in unless the client closes the connection.
constexpr std::uint64_t kFlood = std::uint64_t{48} << 20;
// The client's limits: a JSON answer, and the body of a refusal.
constexpr std::uint64_t kAnswerLimit = std::uint64_t{8} << 20;
constexpr std::uint64_t kRefusalLimit = std::uint64_t{64} << 10;
// What the process may grow by beyond the limit: the client's buffers, the stand-in's thread.
constexpr long kSlackKib = 4 * 1024;

class UnusableAnswers : public ::testing::Test {
 public:
  standin::PlumerisStandIn standin_;
  std::shared_ptr<http::Client> client_ = new_gallery_client();
  SignedIn signed_in_{standin_.address(), standin_.issue_token()};
};

TEST_F(UnusableAnswers, AnAnswerTooLargeToBeOneIsCutOffAndSaidSo) {
  const std::string connect = "/api/lightroom/connect";
  const std::string list = "/api/publish/galleries";
  const std::string collections = std::string("/api/publish/galleries/") + standin::kDemoGallery + "/collections";
  struct Case {
    const char* what;
    std::string path;
    Scripted answer;
    std::uint64_t limit;
    std::string sentence;
    std::function<Result<void>(UnusableAnswers&)> call;
  };
  const auto connection = [](UnusableAnswers& t) -> Result<void> {
    auto got = fetch_connection(*t.client_, t.standin_.address(), t.signed_in_.token);
    if (!got) return fail(got.error());
    return {};
  };
  const auto collections_of_the_gallery = [](UnusableAnswers& t) -> Result<void> {
    auto got = list_collections(*t.client_, t.signed_in_, standin::kDemoGallery);
    if (!got) return fail(got.error());
    return {};
  };
  const Case cases[] = {
      {"a connection that states its length", connect,
       Scripted{.body = R"({"workspace":{"id":"w","name":"W"},"galleries":[]})", .padding = kFlood}, kAnswerLimit,
       "Plumeris sent an answer too large to be one (over 8 MB); try again later.", connection},
      {"a gallery list that states none", list,
       Scripted{.body = R"({"galleries":[]})", .padding = kFlood, .unstated_length = true}, kAnswerLimit,
       "Plumeris sent an answer too large to be one (over 8 MB); try again later.", connection},
      {"a refusal from a proxy", collections,
       Scripted{.status = 502, .body = "<html>", .content_type = "text/html", .padding = kFlood, .unstated_length = true},
       kRefusalLimit, "Plumeris sent an answer too large to be one (over 64 KB); try again later.",
       collections_of_the_gallery},
  };
  // The calls as the service answers them, first: what the process sets up once is not counted.
  ASSERT_TRUE(connection(*this));
  ASSERT_TRUE(collections_of_the_gallery(*this));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin_.script("GET", c.path, c.answer);
    std::optional<Result<void>> outcome;
    const long grown = tarnwick::testing::peak_growth_kib([&] { outcome = c.call(*this); });
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().text(), c.sentence);
    // The service was reached and answered, in a form that cannot be used: not offline.
    EXPECT_TRUE(is_unexpected_response(outcome->error().text()));
    EXPECT_LT(grown, static_cast<long>(c.limit / 1024) + kSlackKib) << "KiB";
  }
}

TEST_F(UnusableAnswers, AnAnswerAfterTheTimeLimitWasLateNotUnreachable) {
  http::ClientSettings settings;
  settings.whole_limit = 300ms;
  auto impatient = http::Client::build(settings);
  ASSERT_TRUE(impatient);
  standin_.script("GET", "/api/lightroom/connect",
                  Scripted{.body = R"({"workspace":{"id":"w","name":"W"},"galleries":[]})", .delay = 1500ms});
  auto got = fetch_connection(**impatient, standin_.address(), signed_in_.token);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Plumeris did not answer in time; try again later.");

  // A service that is not there at all is still unreachable.
  auto nobody = fetch_connection(**impatient, "http://127.0.0.1:9", signed_in_.token);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().text().starts_with("Could not reach Plumeris: error sending request for url ("))
      << nobody.error().text();
}

TEST_F(UnusableAnswers, AnAnswerThatIsNoJsonIsUnreadableNotTheParsersWords) {
  for (const Scripted& answer : {Scripted{.body = "<html><form>Sign in to the hotel network</form></html>",
                                          .content_type = "text/html"},
                                 Scripted{.body = R"({"workspace":{"id":"w","name":"W"},"galleries":[)"}}) {
    SCOPED_TRACE(answer.body);
    standin_.script("GET", "/api/lightroom/connect", answer);
    auto got = fetch_connection(*client_, standin_.address(), signed_in_.token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Plumeris sent an answer that could not be read; try again later.");
    EXPECT_TRUE(is_unexpected_response(got.error().text()));
  }
}

}  // namespace
}  // namespace tarnwick::gallery
