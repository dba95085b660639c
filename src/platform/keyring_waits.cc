// A credential store's calls that wait on the person, told while they wait (telling_long_waits):
// nothing of the desktop's keyring prompt reaches the application but the time its call takes.
#include <mutex>
#include <thread>
#include <utility>

#include "platform/credentials.h"

namespace tarnwick::platform {
namespace {

class TellingStore final : public CredentialStore {
 public:
  TellingStore(std::shared_ptr<CredentialStore> store, const Clock& clock, Clock::Duration after,
               std::function<void(bool)> waiting)
      : store_(std::move(store)), clock_(clock), after_(after), waiting_(std::move(waiting)) {}

  CredentialResult<void> save(std::string_view key, std::string_view secret) override {
    return watched([&] { return store_->save(key, secret); });
  }
  CredentialResult<std::optional<std::string>> read(std::string_view key) override {
    return watched([&] { return store_->read(key); });
  }
  CredentialResult<bool> remove(std::string_view key) override {
    return watched([&] { return store_->remove(key); });
  }
  std::optional<std::string> kept_outside_keyring() const override { return store_->kept_outside_keyring(); }

 private:
  // Runs the call beside a watch that tells once the call has waited long enough; the watch is
  // stopped and joined when the call returns, so a call that ends in time tells nothing.
  template <class Call>
  auto watched(Call&& call) -> decltype(call()) {
    bool told = false;
    std::jthread watch([this, &told](std::stop_token stop) {
      if (!clock_.sleep_for(after_, stop)) return;
      told = true;
      begins();
    });
    auto answer = call();
    watch.request_stop();
    watch.join();
    if (told) ends();
    return answer;
  }

  // The count of calls that waited and still wait: the first one tells, and the last one to end.
  void begins() {
    std::lock_guard lock(mutex_);
    if (waiting_calls_++ == 0) waiting_(true);
  }
  void ends() {
    std::lock_guard lock(mutex_);
    if (--waiting_calls_ == 0) waiting_(false);
  }

  std::shared_ptr<CredentialStore> store_;
  const Clock& clock_;
  const Clock::Duration after_;
  const std::function<void(bool)> waiting_;
  std::mutex mutex_;
  int waiting_calls_ = 0;
};

}  // namespace

std::shared_ptr<CredentialStore> telling_long_waits(std::shared_ptr<CredentialStore> store, const Clock& clock,
                                                    Clock::Duration after, std::function<void(bool)> waiting) {
  return std::make_shared<TellingStore>(std::move(store), clock, after, std::move(waiting));
}

}  // namespace tarnwick::platform
