// Every secret that passes through a credential store is one the process now holds: it is told
// to the masking by value as it is read or saved, and let go when its entry is removed, replaced
// or found gone, and when the store goes.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/credential_checks.h"
#include "util/held_secrets.h"

namespace tarnwick::platform {
namespace {

class HoldingStore final : public CredentialStore {
 public:
  explicit HoldingStore(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

  CredentialResult<void> save(std::string_view key, std::string_view secret) override {
    // Held before the store sees it: the caller holds it whatever the store answers.
    hold(key, secret);
    return store_->save(key, secret);
  }

  CredentialResult<std::optional<std::string>> read(std::string_view key) override {
    auto secret = store_->read(key);
    if (secret && *secret) {
      hold(key, **secret);
    } else if (secret) {
      hold(key, {});
    }
    return secret;
  }

  CredentialResult<bool> remove(std::string_view key) override {
    auto removed = store_->remove(key);
    if (removed) hold(key, {});
    return removed;
  }

  std::optional<std::string> kept_outside_keyring() const override { return store_->kept_outside_keyring(); }

 private:
  // One holder per key: a key's new secret replaces its old one, an empty one lets it go.
  void hold(std::string_view key, std::string_view secret) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it == held_.end()) {
      if (secret.empty()) return;
      it = held_.try_emplace(std::string(key)).first;
    }
    it->second.hold(secret);
  }

  std::shared_ptr<CredentialStore> store_;
  std::mutex mutex_;
  std::map<std::string, HeldSecret, std::less<>> held_;
};

}  // namespace

std::shared_ptr<CredentialStore> holding_what_passes(std::shared_ptr<CredentialStore> store) {
  return std::make_shared<HoldingStore>(std::move(store));
}

}  // namespace tarnwick::platform
