/*
 * Pins down the text forms of a cloud backup destination. One table checks each provider's key,
 * page value and display name, and that the key leads back to the provider. The other feeds whole
 * destination strings through the parser and compares the result, or its absence, with what is
 * expected. Both tests are plain data tables run in a loop, so a new rule is added as one more
 * row.
 */
#include "db/cloud_destination.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick {
namespace {

TEST(CloudProvider, KeysNamesAndPageValues) {
  struct Case {
    CloudProvider provider;
    const char* key;
    const char* page;
    const char* display;
  };
  // The key and the page value are separate spellings: they agree for Dropbox and Box but differ
  // for Google Drive, "gdrive" against "googleDrive".
  const Case cases[] = {
      {CloudProvider::Dropbox, "dropbox", "dropbox", "Dropbox"},
      {CloudProvider::Box, "box", "box", "Box"},
      {CloudProvider::GoogleDrive, "gdrive", "googleDrive", "Google Drive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_key(c.provider), c.key);
    EXPECT_EQ(provider_page_value(c.provider), c.page);
    EXPECT_EQ(provider_display_name(c.provider), c.display);
    EXPECT_EQ(provider_from_key(c.key), c.provider);
  }
  // Lookup takes the exact key. A page value, a display name with its capital, an empty text and
  // an unknown provider each give no provider instead of a default.
  for (const char* key : {"googleDrive", "Box", "", "onedrive"}) EXPECT_EQ(provider_from_key(key), std::nullopt) << key;
}

TEST(CloudDestination, Parses) {
  using P = CloudProvider;
  struct Case {
    std::string text;
    std::optional<CloudDestination> parsed;
  };
  // A folder pair must be present, though its value may be empty, while a missing label just reads
  // as empty. When folder is repeated the last one wins, so folder=1&folder=2 gives "2".
  const Case cases[] = {
      {"cloud:box?folder=0&label=Backups", CloudDestination{P::Box, "0", "Backups"}},
      {"cloud:gdrive?label=My+Photos&folder=abc", CloudDestination{P::GoogleDrive, "abc", "My Photos"}},
      {"cloud:dropbox?folder=&label=", CloudDestination{P::Dropbox, "", ""}},
      {"cloud:dropbox?folder", CloudDestination{P::Dropbox, "", ""}},  // a pair without "=" has an empty value
      {"cloud:dropbox?folder=%2FShoots", CloudDestination{P::Dropbox, "/Shoots", ""}},
      {"cloud:box?folder=1&folder=2", CloudDestination{P::Box, "2", ""}},
      {"cloud:box?folder=1?x", CloudDestination{P::Box, "1?x", ""}},
      {"cloud:box?folder=0&x=1", CloudDestination{P::Box, "0", ""}},
      {"cloud:box?&&folder=a=b&", CloudDestination{P::Box, "a=b", ""}},  // empty pieces skipped, first "=" splits
      {"cloud:box?fol%64er=7", CloudDestination{P::Box, "7", ""}},         // names are decoded too
      {"cloud:box?folder=1&label=50%25+%C3%A9t%C3%A9", CloudDestination{P::Box, "1", "50% été"}},
      {"cloud:box?folder=1&label=%zz%4", CloudDestination{P::Box, "1", "%zz%4"}},  // a bad escape stays
      {"cloud:box?folder=1&label=%FF", CloudDestination{P::Box, "1", "\xEF\xBF\xBD"}},
      {"cloud:box?label=Backups", std::nullopt},
      {"cloud:box?", std::nullopt},
      {"cloud:box", std::nullopt},
      {"cloud:Box?folder=0", std::nullopt},
      {"Cloud:box?folder=0", std::nullopt},
      {"cloud:onedrive?folder=0", std::nullopt},
      {"cloud:?folder=0", std::nullopt},
      {"cloud: box?folder=0", std::nullopt},
      {"cloud", std::nullopt},
      {"", std::nullopt},
      {"D:\\Backups", std::nullopt},
      {"/media/backup", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cloud_destination(c.text), c.parsed) << c.text;
  // The prefix check is looser than the parser: it looks at the start of the text, with case
  // mattering, and accepts it even when no known provider or folder follows.
  EXPECT_TRUE(has_cloud_prefix("cloud:nothing"));
  EXPECT_FALSE(has_cloud_prefix("Cloud:box?folder=0"));
}

}  // namespace
}  // namespace tarnwick
