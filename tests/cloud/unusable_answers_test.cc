// Answers of the cloud stand-in far longer than any a provider gives, as a proxy or a captive
// portal may send them: the request ends with a sentence of ours naming the provider, and the
// answer is not read on, so it costs the process no more than the limit.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/provider_files.h"
#include "cloud_fixtures.h"
#include "standin.h"
#include "standin_connection.h"
#include "testing/peak_memory.h"

namespace tarnwick {
namespace {

using cloud_standin::Scripted;

// Far past every limit, and sent whole by the stand-in unless the client closes the connection.
constexpr std::uint64_t kFlood = std::uint64_t{48} << 20;
// What the process may grow by beyond the limit: the client's buffers, the stand-in's thread.
constexpr long kSlackKib = 4 * 1024;

TEST(CloudUnusableAnswers, AnAnswerTooLargeToBeOneFailsWithOurSentence) {
  struct Case {
    CloudProvider provider;
    std::string method, route;
    Scripted answer;
    long limit_kib;
    std::string sentence;
  };
  const Case cases[] = {
      {CloudProvider::Dropbox, "POST", "/api.dropboxapi.com/2/files/list_folder",
       Scripted{.status = 200, .body = R"({"entries":[],"has_more":false})", .padding = kFlood}, 8 * 1024,
       "failed: Dropbox sent an answer too large to be one (over 8 MB); try again later."},
      {CloudProvider::Box, "GET", "/api.box.com/2.0/folders/0/items",
       Scripted{.status = 500, .body = "<html>", .content_type = "text/html", .padding = kFlood}, 64,
       "failed: Box sent an answer too large to be one (over 64 KB); try again later."},
      // The refresh of the access token that the listing needs first.
      {CloudProvider::GoogleDrive, "POST", "/oauth2.googleapis.com/token",
       Scripted{.status = 503, .body = R"({"error":"unavailable"})", .padding = kFlood}, 64,
       "failed: Google Drive sent an answer too large to be one (over 64 KB); try again later."},
  };
  {
    // A listing as a provider answers it, first: what the process sets up once is not counted.
    testing::StandInConnection warm(CloudProvider::Dropbox);
    auto ordinary = list_provider_folders(warm.auth(), top_folder_id(CloudProvider::Dropbox));
    ASSERT_TRUE(ordinary) << testing::describe(ordinary.error());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    testing::StandInConnection connection(c.provider);
    connection.standin().script(c.method, c.route, c.answer);
    std::optional<CloudResult<std::vector<CloudFolder>>> listed;
    const long grown = testing::peak_growth_kib(
        [&] { listed = list_provider_folders(connection.auth(), top_folder_id(c.provider)); });
    ASSERT_FALSE(*listed);
    EXPECT_EQ(testing::describe(listed->error()), c.sentence);
    EXPECT_LT(grown, c.limit_kib + kSlackKib) << "KiB";
    EXPECT_EQ(connection.seen(c.method, c.route).size(), 1u) << "tried once, not again quietly";
  }
}

}  // namespace
}  // namespace tarnwick
