/*
 * Writes settings to a store in a temporary directory and reads them back, both as text and
 * through the two switch readers. The readers differ in their default: one is true only for an
 * exact "on", the other is false only for an exact "off".
 */
#include "db/settings.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tarnwick::db {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_store(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  // Declared before the store, so it is destroyed after it and the directory outlives the open
  // database.
  tarnwick::testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(SettingsTest, WriteReplaceDeleteAndEmptyText) {
  // The star unwraps the read's result; a missing key is a successful read that holds no value.
  EXPECT_EQ(*get_setting(*store_, "server"), std::nullopt);
  ASSERT_TRUE(set_setting(*store_, "server", "https://a"));
  ASSERT_TRUE(set_setting(*store_, "server", "https://b"));
  EXPECT_EQ(*get_setting(*store_, "server"), "https://b");
  ASSERT_TRUE(set_setting(*store_, "account", ""));
  // Empty text is stored as a value and stays distinct from a missing key.
  EXPECT_EQ(*get_setting(*store_, "account"), std::optional<std::string>(""));
  ASSERT_TRUE(set_setting(*store_, "server", std::nullopt));
  EXPECT_EQ(*get_setting(*store_, "server"), std::nullopt);
  EXPECT_TRUE(set_setting(*store_, "never-set", std::nullopt));
}

TEST_F(SettingsTest, SwitchRulesAreExactAndCaseSensitive) {
  struct Case {
    std::optional<const char*> stored;
    bool on_only;
    bool off_only;
  };
  const Case cases[] = {
      {std::nullopt, false, true}, {"on", true, true},  {"off", false, false},
      {"ON", false, true},         {"OFF", false, true}, {"", false, true},
  };
  for (const auto& c : cases) {
    // All cases share one key, so the case without a value has to delete it.
    ASSERT_TRUE(set_setting(*store_, "switch", c.stored ? std::optional<std::string_view>(*c.stored) : std::nullopt));
    EXPECT_EQ(read_on_only_switch(*store_, "switch"), c.on_only) << c.stored.value_or("(none)");
    EXPECT_EQ(read_off_only_switch(*store_, "switch"), c.off_only) << c.stored.value_or("(none)");
  }
}

TEST_F(SettingsTest, FailedReadCountsAsAbsent) {
  // Without its table each read fails, and each switch falls back to its answer for a missing key.
  ASSERT_TRUE(store_->with_conn([](Connection& c) { return c.exec("DROP TABLE settings"); }));
  EXPECT_FALSE(get_setting(*store_, "auto_update"));
  EXPECT_TRUE(read_off_only_switch(*store_, "auto_update"));
  EXPECT_FALSE(read_on_only_switch(*store_, "cull_default"));
}

}  // namespace
}  // namespace tarnwick::db
