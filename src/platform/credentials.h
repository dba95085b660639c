// The operating system's credential store: one secret per key under the service name "Tarnwick".
// On Linux the Secret Service (libsecret) where one answers on the session bus; where none does, a
// file readable only by the user in the data folder, announced once on standard error. Secrets are
// never logged or shown.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::platform {

inline constexpr std::string_view kCredentialService = "Tarnwick";

// A store failure carries its description, e.g. "Platform secure storage failure: ..." or
// "Couldn't access platform secure storage: ..."; callers embed it in their own sentence.
struct CredentialFailure {
  std::string description;
};

template <class T>
using CredentialResult = std::expected<T, CredentialFailure>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates or replaces the secret of `key`.
  virtual CredentialResult<void> save(std::string_view key, std::string_view secret) = 0;
  // The secret, or nullopt when the key has no entry.
  virtual CredentialResult<std::optional<std::string>> read(std::string_view key) = 0;
  // True when an entry was removed, false when there was none.
  virtual CredentialResult<bool> remove(std::string_view key) = 0;
};

// The Secret Service when one is reachable, else the user-only file under `data_dir`.
std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& data_dir);
// Kept in memory only; for tests and for runs that must not touch the user's keyring.
std::shared_ptr<CredentialStore> memory_credential_store();

}  // namespace tarnwick::platform
