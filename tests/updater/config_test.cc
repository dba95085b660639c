/*
 * Runs the updater's configuration from environment variables and looks at the object it returns.
 * Each test sets its variables first, since they must be in place when the configuration is made,
 * then checks the settings and the status a page would be shown.
 */
#include "updater/config.h"

#include <gtest/gtest.h>

#include "testing/scoped_environment.h"

namespace tarnwick::updater {
namespace {

class ConfigureUpdaterTest : public ::testing::Test {
 protected:
  // Whatever the run's environment held comes back after each test.
  tarnwick::testing::ScopedEnvironment environment_;
};

TEST_F(ConfigureUpdaterTest, AnEmptyPublicKeyLeavesTheUpdaterNotConfigured) {
  // Set to empty, not left unset: an unset variable would leave the built-in key in force.
  environment_.set("TARNWICK_UPDATE_PUBLIC_KEY", "");
  const auto updates = configure_updater();
  EXPECT_FALSE(updates->config);
  EXPECT_EQ(serialize_update_status(current_update_status(*updates)), R"({"state":"notConfigured"})");
}

TEST_F(ConfigureUpdaterTest, TheEnvironmentReplacesTheBuiltInFeedAndKey) {
  environment_.set("TARNWICK_UPDATE_FEED", "https://127.0.0.1:4443/ingest/latest.json");
  environment_.set("TARNWICK_UPDATE_PUBLIC_KEY", "RWTJY1icOfXUb4IV9k6/kciXkbo2ROyGp3W5RVexpNs1NLXHJroY0kF1");
  environment_.set("TARNWICK_UPDATE_CA", "/tmp/ca.pem");
  const auto updates = configure_updater();
  ASSERT_TRUE(updates->config);
  EXPECT_EQ(updates->config->feed_address, "https://127.0.0.1:4443/ingest/latest.json");
  EXPECT_EQ(updates->config->public_key, "RWTJY1icOfXUb4IV9k6/kciXkbo2ROyGp3W5RVexpNs1NLXHJroY0kF1");
  EXPECT_EQ(updates->config->ca_file, "/tmp/ca.pem");
  // Configuring must not invent any state: no offer, no package and no time of a last check.
  EXPECT_FALSE(updates->slot.pending_update || updates->slot.package || updates->slot.last_check);
  EXPECT_EQ(serialize_update_status(current_update_status(*updates)), R"({"state":"idle"})");
}

}  // namespace
}  // namespace tarnwick::updater
