/*
 * Calls the settings commands by name with JSON payloads, as the page would, and checks both their
 * answers and the text left in the settings table. Writes go in through a command and are read
 * back through stored(), or are put in the table directly and read through a command, so the two
 * directions are checked apart. The fixture gives each test its own state, whose credentials or
 * updates some tests replace before asking app_info again.
 */
#include "app/settings_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/build_commit.h"
#include "db/settings.h"
#include "platform/credentials.h"
#include "testing/app_fixture.h"
#include "support/diagnostics.h"
#include "testing/scoped_environment.h"
#include "updater/config.h"
#include "updater/status.h"

namespace tarnwick {
namespace {

class SettingsCommandsTest : public tarnwick::testing::AppFixture {
 protected:
  // For commands that must succeed. A refusal is recorded as a failure and gives a null Json, so
  // the test runs on to its other checks.
  Json ok(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    EXPECT_TRUE(r.accepted) << name;
    EXPECT_TRUE(r.answer) << name << ": " << (r.answer ? "" : r.answer.error());
    return r.answer ? *r.answer : Json();
  }
  // An empty optional means the key has no row, which differs from a stored "off". The outer
  // dereference takes it for granted that the query itself worked.
  std::optional<std::string> stored(std::string_view key) { return *db::get_setting(*state_->store, key); }
};

TEST_F(SettingsCommandsTest, FreshDatabaseGivesTheDefaults) {
  // Compared as text, so the order of the keys and the nulls count as well as the values.
  EXPECT_EQ(ok("app_info").dump(),
            fmt::format(R"({{"version":"0.2.7","build":"{}","os":"{}","updatesConfigured":false,"autoUpdate":true,"startNotice":null,"signInNotice":null}})",
                        kBuildCommit, system_text()));
  EXPECT_EQ(ok("people_settings"), (Json{{"detection", false}, {"autoScan", true}}));
  EXPECT_EQ(ok("cull_default"), false);
}

// A session without a keyring: the first save of a sign-in goes to the user-only file, and from
// then on the page is told where it is.
TEST_F(SettingsCommandsTest, TheSignInNoticeSaysWhereASignInOutsideTheKeyringIsKept) {
  testing::ScopedEnvironment environment;
  environment.unset("DBUS_SESSION_BUS_ADDRESS");
  environment.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());  // holds no bus
  ::testing::internal::CaptureStderr();
  state_->credentials = platform::open_credential_store(dir_ / "data");
  ::testing::internal::GetCapturedStderr();
  // Still null although the keyring is out of reach: opening the store gives no notice, the first
  // save does.
  EXPECT_EQ(ok("app_info")["signInNotice"], nullptr);
  ASSERT_TRUE(state_->credentials->save("https://plumeris.example", "publish-token"));
  EXPECT_EQ(ok("app_info")["signInNotice"],
            "No keyring runs on this desktop, so the Plumeris sign-in is kept in " +
                (dir_ / "data" / "credentials.json").string() + ", readable only by you.");
}

TEST_F(SettingsCommandsTest, UpdatesCountAsConfiguredOnlyWithASigningKey) {
  testing::ScopedEnvironment environment;
  environment.set("TARNWICK_UPDATE_FEED", "https://feed.test/latest.json");
  // A feed address alone is not enough: without the key no package could be trusted.
  for (auto [key, configured] : {std::pair{"", false}, {"RWQkey", true}}) {
    environment.set("TARNWICK_UPDATE_PUBLIC_KEY", key);
    // The feed and key are read from the environment here, so the updater has to be configured
    // again after each change of the key.
    state_->updates = updater::configure_updater();
    EXPECT_EQ(ok("app_info")["updatesConfigured"], configured) << "key \"" << key << "\"";
  }
}

TEST_F(SettingsCommandsTest, SwitchesAreWrittenAsOnAndOff) {
  EXPECT_EQ(ok("set_auto_update", R"({"enabled": false})"), nullptr);
  EXPECT_EQ(stored("auto_update"), "off");
  EXPECT_EQ(ok("app_info")["autoUpdate"], false);
  ok("set_auto_update", R"({"enabled": true})");
  EXPECT_EQ(stored("auto_update"), "on");
  EXPECT_EQ(ok("app_info")["autoUpdate"], true);

  ok("set_cull_default", R"({"enabled": true})");
  EXPECT_EQ(stored("cull_default"), "on");
  EXPECT_EQ(ok("cull_default"), true);
}

TEST_F(SettingsCommandsTest, PeopleSettingsTakeObjectOrPair) {
  // The pair's order is detection, then autoScan: [true, false] stores "on" and "off".
  ok("set_people_settings", R"({"settings": [true, false]})");
  EXPECT_EQ(stored("people_detection"), "on");
  EXPECT_EQ(stored("people_auto_scan"), "off");
  // In the object form the names decide, not the order, and the unknown key "extra" is ignored.
  ok("set_people_settings", R"({"settings": {"autoScan": true, "detection": false, "extra": 1}})");
  EXPECT_EQ(ok("people_settings"), (Json{{"detection", false}, {"autoScan", true}}));
}

TEST_F(SettingsCommandsTest, ValuesWrittenByAnotherToolReadByTheirRule) {
  for (auto [key, value] : {std::pair{"auto_update", "OFF"}, {"people_detection", "ON"}, {"people_auto_scan", "Off"},
                            {"cull_default", "On"}}) {
    ASSERT_TRUE(db::set_setting(*state_->store, key, value));
  }
  // Only the exact lower-case words count. "OFF" is not "off", so auto_update stays on, as does
  // people_auto_scan with "Off"; "ON" and "On" are not "on", so detection and the cull default
  // stay off.
  EXPECT_EQ(ok("app_info")["autoUpdate"], true);
  EXPECT_EQ(ok("people_settings"), (Json{{"detection", false}, {"autoScan", true}}));
  EXPECT_EQ(ok("cull_default"), false);
}

TEST_F(SettingsCommandsTest, AFailedFirstWriteStopsBeforeTheSecond) {
  // The trigger aborts the insert of this one key and lets others through, so a write of
  // people_auto_scan would succeed if it were tried.
  ASSERT_TRUE(state_->store->with_conn([](db::Connection& c) {
    return c.exec(
        "CREATE TRIGGER refuse_detection BEFORE INSERT ON settings WHEN NEW.key = 'people_detection' "
        "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END;");
  }));
  auto r = call("set_people_settings", R"({"settings": {"detection": true, "autoScan": false}})");
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "settings are read-only");
  EXPECT_EQ(stored("people_detection"), std::nullopt);
  // A write of autoScan would have left "off" here; no row shows that the failure ended the
  // command first.
  EXPECT_EQ(stored("people_auto_scan"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
