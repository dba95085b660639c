#include "platform/credentials.h"

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <mutex>

#include "platform/credential_checks.h"
#include "platform/secret_service.h"
#include "util/text.h"

namespace tarnwick::platform {
namespace {

// The Windows Credential Manager's limits (user name and credential blob), kept on every
// platform so that a sign-in saved on one system fits the others.
constexpr std::size_t kMaxUserBytes = 513;
constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

bool is_utf8(std::string_view text) {
  // Decoding replaces each ill-formed sequence, so only valid text comes back byte for byte.
  return encode_utf8(decode_utf8_lossy(text)) == text;
}

CredentialFailure too_long(std::string_view field, std::size_t limit) {
  return {fmt::format("Attribute '{}' is longer than platform limit of {} chars", field, limit)};
}

class MemoryStore final : public CredentialStore {
 public:
  CredentialResult<void> save(std::string_view key, std::string_view secret) override {
    if (auto ok = check_credential_key(key); !ok) return ok;
    if (auto ok = check_credential_secret(secret); !ok) return ok;
    std::lock_guard lock(mutex_);
    secrets_.insert_or_assign(std::string(key), std::string(secret));
    return {};
  }

  CredentialResult<std::optional<std::string>> read(std::string_view key) override {
    if (auto ok = check_credential_key(key); !ok) return std::unexpected(ok.error());
    std::string secret;
    {
      std::lock_guard lock(mutex_);
      auto it = secrets_.find(key);
      if (it == secrets_.end()) return std::nullopt;
      secret = it->second;
    }
    return secret_as_text(std::move(secret));
  }

  CredentialResult<bool> remove(std::string_view key) override {
    if (auto ok = check_credential_key(key); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(key);
    if (it == secrets_.end()) return false;
    secrets_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
};

}  // namespace

CredentialResult<void> check_credential_key(std::string_view key) {
  if (key.size() > kMaxUserBytes) return std::unexpected(too_long("user", kMaxUserBytes));
  // Keys travel as C strings and D-Bus strings: a NUL would cut one short and let two keys
  // share an entry, and invalid UTF-8 is refused by the bus.
  if (key.find('\0') != std::string_view::npos || !is_utf8(key))
    return std::unexpected(storage_failure("the key is not UTF-8 text without NUL characters"));
  return {};
}

CredentialResult<void> check_credential_secret(std::string_view secret) {
  std::size_t units = 0;
  for (char32_t c : decode_utf8_lossy(secret)) units += c > 0xFFFF ? 2 : 1;
  if (units * 2 > kMaxSecretUtf16Bytes) return std::unexpected(too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes));
  return {};
}

CredentialResult<std::optional<std::string>> secret_as_text(std::string secret) {
  if (!is_utf8(secret)) return std::unexpected(CredentialFailure{"Data is not UTF-8 encoded"});
  return std::optional<std::string>(std::move(secret));
}

CredentialFailure storage_failure(std::string_view what) {
  return {fmt::format("Platform secure storage failure: {}", what)};
}

CredentialFailure storage_unreachable(std::string_view what) {
  return {fmt::format("Couldn't access platform secure storage: {}", what)};
}

std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& data_dir) {
  auto unreachable = secret_service_unreachable();
  if (!unreachable) return secret_service_store();
  std::filesystem::path file = data_dir / "credentials.json";
  std::cerr << fmt::format(
      "credentials: no Secret Service is running ({}); the Plumeris sign-in is kept in {}, readable only by you\n",
      *unreachable, file.string());
  return file_credential_store(file);
}

std::shared_ptr<CredentialStore> memory_credential_store() { return std::make_shared<MemoryStore>(); }

}  // namespace tarnwick::platform
