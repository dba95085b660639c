/*
 * Pins down, through fixed tables and literal JSON, how an update is recognised and reported:
 * version ordering first, then reading a release manifest against the running version, then the
 * JSON text for each update status. Version and manifest results have two layers, so a failure to
 * parse stays distinct from a valid answer of "nothing newer". The cases share no state and touch
 * neither network nor disk.
 */
#include <gtest/gtest.h>

#include "updater/check.h"
#include "updater/status.h"

namespace tarnwick::updater {
namespace {

TEST(UpdateVersion, OnlyAStrictlyNewerVersionBySemVerPrecedence) {
  // The first differing identifier decides: "rc.1" beats "beta.11" because "rc" sorts after
  // "beta", and the 1 and 11 are never compared.
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"0.2.8", "0.2.7", true},
      {"0.2.7", "0.2.7", false},
      {"0.2.6", "0.2.7", false},
      {"0.10.0", "0.9.0", true},  // numbers, not text
      {"1.0.0", "0.99.99", true},
      {"1.0.0-rc.1", "1.0.0", false},  // a pre-release ranks below its release
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.10", "1.0.0-rc.9", true},  // numeric identifiers as numbers
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},  // alphanumeric above numeric
      {"1.0.0-alpha.1", "1.0.0-alpha", true},       // more identifiers rank higher
      {"1.0.0+build.5", "1.0.0+build.4", false},    // build metadata does not count
  };
  for (const auto& c : cases) {
    auto newer = is_newer_version(c.offered, c.running);
    // Tests that parsing succeeded, not the answer; the bool inside is read only after this holds.
    ASSERT_TRUE(newer) << c.offered << ": " << newer.error().text();
    EXPECT_EQ(*newer, c.newer) << c.offered << " against " << c.running;
  }
  // An error is required here: a successful result holding false would convert to true and fail
  // the check. "1.02.3" breaks the rule against leading zeros, and "1.2.3-a..b" has an empty
  // identifier.
  for (const char* bad : {"1.2", "v1.2.3", "1.02.3", "1.2.3-", "1.2.3-a..b", "", "1.2.x"}) {
    EXPECT_FALSE(is_newer_version(bad, "0.2.7")) << bad;
  }
}

TEST(UpdateVersion, ManifestKeepsNotesAsTextAndOffersOnlyNewer) {
  // A fragment without outer braces; each manifest below opens the object, ends its own members
  // with a comma, and adds the closing brace after this.
  const std::string platforms =
      R"("platforms": {"linux-x86_64": {"url": "https://host/p.tar.gz", "signature": "sig"}})";
  auto offered = read_manifest(R"({"version": "0.3.0", "notes": "<b>Faster</b> import", )" + platforms + "}", "0.2.7");
  // The outer check is for a readable manifest, the inner one for an offer in it. Both must hold
  // before the double dereferences below.
  ASSERT_TRUE(offered && *offered) << (offered ? "" : offered.error().text());
  EXPECT_EQ((*offered)->version, "0.3.0");
  EXPECT_EQ((*offered)->notes, "<b>Faster</b> import");
  EXPECT_EQ((*offered)->download_address, "https://host/p.tar.gz");
  EXPECT_EQ((*offered)->signature, "sig");

  auto without_notes = read_manifest(R"({"version": "0.3.0", )" + platforms + "}", "0.2.7");
  ASSERT_TRUE(without_notes && *without_notes);
  EXPECT_EQ((*without_notes)->notes, std::nullopt);

  auto same = read_manifest(R"({"version": "0.2.7", )" + platforms + "}", "0.2.7");
  // An equal version is a successful read with an empty offer, not an error.
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // Each later body gets one step further before failing: version missing, version malformed,
  // platform absent, signature absent. A null error requires failure without fixing its wording.
  struct Bad {
    std::string body;
    const char* error;
  } bad[] = {
      {"{", nullptr},
      {R"({"notes": "x"})", "the manifest has no text \"version\""},
      {R"({"version": "soon"})", "the manifest's version \"soon\" is not a version"},
      {R"({"version": "0.3.0", "platforms": {}})", "the manifest offers no package for linux-x86_64"},
      {R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})",
       "the manifest has no text \"signature\" for linux-x86_64"},
  };
  for (const auto& b : bad) {
    auto read = read_manifest(b.body, "0.2.7");
    ASSERT_FALSE(read) << b.body;
    if (b.error) {
      EXPECT_EQ(read.error().text(), b.error);
    }
  }
}

TEST(UpdateStatusJson, EveryVariantInItsShape) {
  struct Case {
    UpdateStatus status;
    const char* json;
  } cases[] = {
      {status::NotConfigured{}, R"({"state":"notConfigured"})"},
      {status::Idle{}, R"({"state":"idle"})"},
      {status::Checking{}, R"({"state":"checking"})"},
      {status::UpToDate{"2026-12-15T18:01:02Z"}, R"({"state":"upToDate","checkedAt":"2026-12-15T18:01:02Z"})"},
      {status::Available{"0.3.0", std::nullopt}, R"({"state":"available","version":"0.3.0","notes":null})"},
      {status::Available{"0.3.0", "Fixes"}, R"({"state":"available","version":"0.3.0","notes":"Fixes"})"},
      {status::Downloading{"0.3.0", 0, std::nullopt},
       R"({"state":"downloading","version":"0.3.0","downloaded":0,"total":null})"},
      {status::Downloading{"0.3.0", 1048576, 52428800},
       R"({"state":"downloading","version":"0.3.0","downloaded":1048576,"total":52428800})"},
      {status::Ready{"0.3.0"}, R"({"state":"ready","version":"0.3.0"})"},
      {status::Failed{"Check failed."}, R"({"state":"failed","message":"Check failed."})"},
  };
  // Compared as plain text, so member order and spacing count, and an absent value must appear as
  // null rather than be left out.
  for (const auto& c : cases) EXPECT_EQ(serialize_update_status(c.status), c.json);
}

}  // namespace
}  // namespace tarnwick::updater
