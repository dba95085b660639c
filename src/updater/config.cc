#include "updater/config.h"

#include <cstdlib>
#include <string>

#include "platform/folders.h"

#ifndef TARNWICK_UPDATE_FEED
#define TARNWICK_UPDATE_FEED ""
#endif
#ifndef TARNWICK_UPDATE_PUBLIC_KEY
#define TARNWICK_UPDATE_PUBLIC_KEY ""
#endif

namespace tarnwick::updater {

namespace {

std::string setting_or_environment(const char* name, const char* built_in) {
  if (const char* value = std::getenv(name)) return value;
  return built_in;
}

}  // namespace

std::shared_ptr<Updates> configure_updater() {
  auto updates = std::make_shared<Updates>();
  UpdateConfig config{
      .feed_address = setting_or_environment("TARNWICK_UPDATE_FEED", TARNWICK_UPDATE_FEED),
      .public_key = setting_or_environment("TARNWICK_UPDATE_PUBLIC_KEY", TARNWICK_UPDATE_PUBLIC_KEY),
  };
  if (const char* ca = std::getenv("TARNWICK_UPDATE_CA"); ca != nullptr && *ca != '\0') config.ca_file = ca;
  // Without a cache folder a download has nowhere to go and says so.
  if (auto cache = platform::app_cache_dir()) config.package_folder = *cache / "updates";
  if (!config.public_key.empty()) {
    updates->config = std::move(config);
  } else {
    // What the page shows from the start: "Not checked yet" with a button to check would offer
    // what this build cannot do.
    updates->status = status::NotConfigured{};
  }
  return updates;
}

}  // namespace tarnwick::updater
