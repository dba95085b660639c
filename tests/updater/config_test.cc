#include "updater/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnwick::updater {
namespace {

class ConfigureUpdaterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"TARNWICK_UPDATE_FEED", "TARNWICK_UPDATE_PUBLIC_KEY", "TARNWICK_UPDATE_CA"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(ConfigureUpdaterTest, AnEmptyPublicKeyLeavesTheUpdaterNotConfigured) {
  ::setenv("TARNWICK_UPDATE_PUBLIC_KEY", "", 1);
  const auto updates = configure_updater();
  EXPECT_FALSE(updates->config);
  EXPECT_EQ(serialize_update_status(current_update_status(*updates)), R"({"state":"idle"})");
}

TEST_F(ConfigureUpdaterTest, TheEnvironmentReplacesTheBuiltInFeedAndKey) {
  ::setenv("TARNWICK_UPDATE_FEED", "https://127.0.0.1:4443/ingest/latest.json", 1);
  ::setenv("TARNWICK_UPDATE_PUBLIC_KEY", "RWTJY1icOfXUb4IV9k6/kciXkbo2ROyGp3W5RVexpNs1NLXHJroY0kF1", 1);
  ::setenv("TARNWICK_UPDATE_CA", "/tmp/ca.pem", 1);
  const auto updates = configure_updater();
  ASSERT_TRUE(updates->config);
  EXPECT_EQ(updates->config->feed_address, "https://127.0.0.1:4443/ingest/latest.json");
  EXPECT_EQ(updates->config->public_key, "RWTJY1icOfXUb4IV9k6/kciXkbo2ROyGp3W5RVexpNs1NLXHJroY0kF1");
  EXPECT_EQ(updates->config->ca_file, "/tmp/ca.pem");
  EXPECT_FALSE(updates->slot.pending_update || updates->slot.package || updates->slot.last_check);
  EXPECT_EQ(serialize_update_status(current_update_status(*updates)), R"({"state":"idle"})");
}

}  // namespace
}  // namespace tarnwick::updater
