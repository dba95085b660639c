// Sources made at test time and the source commands called as the page calls them, possibly
// several at once.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "db/settings.h"
#include "testing/app_fixture.h"
#include "testing/files.h"
#include "testing/settles.h"

namespace tarnwick::testing {

class SourceCommandsTest : public AppFixture {
 protected:
  void TearDown() override {
    // Nothing may still run against the handle or the state once the test body has returned.
    commands_->shutdown();
    blocking_->shutdown();
  }

  // Starts a call without waiting for it; events go to `handle` (the fixture's by default).
  std::future<IpcAnswer> start(const std::string& name, const std::string& payload,
                               platform::AppHandle* handle = nullptr) {
    auto answered = std::make_shared<std::promise<IpcAnswer>>();
    auto future = answered->get_future();
    platform::IpcCall c{name, platform::payload_from_text(payload),
                        platform::Responder([answered](IpcAnswer a) { answered->set_value(std::move(a)); })};
    const bool accepted = dispatcher_.invoke(c, Supplied{state_.get(), handle ? handle : &handle_});
    EXPECT_TRUE(accepted) << name;
    return future;
  }

  // The answer of a call, waited for at most kHang.
  IpcAnswer answer(const std::string& name, const std::string& payload) {
    auto future = start(name, payload);
    if (future.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return std::unexpected(std::string("no answer"));
    }
    return future.get();
  }

  Json ok(const std::string& name, const std::string& payload) {
    IpcAnswer a = answer(name, payload);
    EXPECT_TRUE(a) << name << " " << payload << ": " << (a ? "" : a.error());
    return a ? *a : Json();
  }

  std::string error(const std::string& name, const std::string& payload) {
    IpcAnswer a = answer(name, payload);
    EXPECT_FALSE(a) << name << " " << payload << " answered " << (a ? a->dump() : "");
    return a ? std::string() : a.error();
  }

  void set_people(bool detection, bool auto_scan) {
    ASSERT_TRUE(db::write_switch(*state_->store, db::setting::kPeopleDetection, detection));
    ASSERT_TRUE(db::write_switch(*state_->store, db::setting::kPeopleAutoScan, auto_scan));
  }

  // The "scan-progress" payloads recorded so far, in order.
  std::vector<Json> progress_events() {
    std::lock_guard lock(handle_.mutex);
    std::vector<Json> out;
    for (const auto& [name, payload] : handle_.events) {
      if (name == "scan-progress") out.push_back(payload);
    }
    return out;
  }

  // `path` as the JSON text of a command argument.
  static std::string quoted(const std::filesystem::path& path) { return Json(path.string()).dump(); }

  std::filesystem::path source_ = dir_ / "card";
};

}  // namespace tarnwick::testing
