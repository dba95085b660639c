// The gallery commands over a real store, an in-memory credential store, a recording opener and the
// Plumeris stand-in, called through the dispatcher as a door calls them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/gallery_commands.h"
#include "db/settings.h"
#include "gallery/account.h"
#include "gallery/service.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "standin.h"
#include "standin_data.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

class GalleryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sign-ins use the configured address; the stand-in is the service here.
    ::setenv("TARNWICK_SERVER", standin_.address().c_str(), 1);
    auto store = db::open_store(dir_ / "data");
    ASSERT_TRUE(store) << store.error().text();
    state_.store = *store;
    state_.gallery_client = gallery::new_gallery_client();
    state_.credentials = credentials_;
    state_.opener = opener_;
  }
  void TearDown() override { ::unsetenv("TARNWICK_SERVER"); }

  IpcAnswer call(const std::string& name, const Json& args = Json::object()) { return call_text(name, args.dump()); }

  IpcAnswer call_text(const std::string& name, const std::string& payload) {
    std::promise<IpcAnswer> answered;
    auto future = answered.get_future();
    platform::IpcCall c{name, platform::payload_from_text(payload),
                        platform::Responder([&](IpcAnswer a) { answered.set_value(std::move(a)); })};
    if (!dispatcher_.invoke(c, Supplied{&state_, nullptr})) {
      c.responder.release();
      return std::unexpected("no such command " + name);
    }
    return future.get();
  }

  // Signs in with the demo account through the command; the account it answered.
  Json sign_in_demo() {
    auto answer = call("sign_in", {{"email", standin_.demo_email()}, {"password", standin_.demo_password()}});
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return nullptr;
    return (*answer)["account"];
  }

  std::optional<std::string> setting(std::string_view key) {
    auto value = db::get_setting(*state_.store, key);
    EXPECT_TRUE(value) << value.error().text();
    return value ? *value : std::nullopt;
  }

  std::optional<std::string> saved_token() {
    auto token = credentials_->read(standin_.address());
    EXPECT_TRUE(token);
    return token ? *token : std::nullopt;
  }

  // "METHOD path" of every request the stand-in received since the last clear.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& s : standin_.seen()) out.push_back(s.method + " " + s.path);
    return out;
  }

  standin::PlumerisStandIn standin_;
  TempDir dir_;
  std::shared_ptr<platform::CredentialStore> credentials_ = platform::memory_credential_store();
  std::shared_ptr<platform::RecordingOpener> opener_ = std::make_shared<platform::RecordingOpener>();
  AppState state_;
  std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>("gallery-commands", 2);
  Dispatcher dispatcher_{gallery_commands(), *pool_};
};

}  // namespace tarnwick::testing
