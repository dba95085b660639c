// A connection to one provider of the cloud stand-in, for tests of provider requests: the stand-in
// runs on loopback for the test, every provider address leads to it, and the connection holds a
// refresh token it issued in a memory credential store, so the first request fetches an access
// token the stand-in accepts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/auth.h"
#include "cloud/connections.h"
#include "platform/credentials.h"
#include "standin.h"

namespace tarnwick::testing {

inline cloud_standin::Provider standin_provider(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return cloud_standin::Provider::Dropbox;
    case CloudProvider::Box: return cloud_standin::Provider::Box;
    case CloudProvider::GoogleDrive: return cloud_standin::Provider::Drive;
  }
  return cloud_standin::Provider::Dropbox;
}

class StandInConnection {
 public:
  explicit StandInConnection(CloudProvider provider, cloud_standin::Options options = {})
      : standin_(std::move(options)), provider_(provider) {
    const auto& o = standin_.options();
    set("TARNWICK_CLOUD_HOSTS", standin_.address());
    set("TARNWICK_DROPBOX_CLIENT_ID", o.dropbox_client_id);
    set("TARNWICK_BOX_CLIENT_ID", o.box_client_id);
    set("TARNWICK_BOX_CLIENT_SECRET", o.box_client_secret);
    set("TARNWICK_GDRIVE_CLIENT_ID", o.gdrive_client_id);
    set("TARNWICK_GDRIVE_CLIENT_SECRET", o.gdrive_client_secret);

    auto secrets = credential_secret_store(platform::memory_credential_store());
    const std::string key = connection_key(provider, "photographer");
    EXPECT_TRUE(secrets->save_secret(key, standin_.issue_tokens(standin_provider(provider)).refresh_token));
    auto cloud = build_cloud_client(secrets);
    EXPECT_TRUE(cloud);
    auto settings = provider_config(provider);
    EXPECT_TRUE(settings);
    auth_ = CloudAuth{provider, provider_api(provider),
                      std::make_shared<TokenProvider>(key, settings, secrets, (*cloud)->client, provider),
                      (*cloud)->client};
  }
  ~StandInConnection() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  StandInConnection(const StandInConnection&) = delete;
  StandInConnection& operator=(const StandInConnection&) = delete;

  cloud_standin::CloudStandIn& standin() { return standin_; }
  const CloudAuth& auth() const { return auth_; }
  cloud_standin::Provider provider() const { return standin_provider(provider_); }

  // The requests the stand-in received to one route ("/api.box.com/2.0/folders"), in order.
  std::vector<cloud_standin::Seen> seen(std::string_view method, std::string_view route) const {
    std::vector<cloud_standin::Seen> out;
    for (auto& request : standin_.seen()) {
      if (request.method == method && "/" + request.host + request.path == route) out.push_back(request);
    }
    return out;
  }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  cloud_standin::CloudStandIn standin_;
  CloudProvider provider_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  CloudAuth auth_;
};

}  // namespace tarnwick::testing
