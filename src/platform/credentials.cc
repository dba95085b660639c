#include "platform/credentials.h"

#include <fmt/format.h>

#include <atomic>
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

// What the user is told once a secret went to the file, by why it did.
std::string kept_in_file_sentence(bool keyring_answered, const std::filesystem::path& file) {
  if (keyring_answered)
    return fmt::format("The desktop's keyring could not store the Plumeris sign-in, so it is kept in {}, readable only by you.",
                       file.string());
  return fmt::format("No keyring runs on this desktop, so the Plumeris sign-in is kept in {}, readable only by you.",
                     file.string());
}

// The store of a session without a Secret Service: the file, whose first save tells the user.
class FileOnlyStore final : public CredentialStore {
 public:
  explicit FileOnlyStore(std::filesystem::path file) : file_(std::move(file)), store_(user_only_file_store(file_)) {}

  CredentialResult<void> save(std::string_view key, std::string_view secret) override {
    auto saved = store_->save(key, secret);
    if (saved) saved_ = true;
    return saved;
  }
  CredentialResult<std::optional<std::string>> read(std::string_view key) override { return store_->read(key); }
  CredentialResult<bool> remove(std::string_view key) override { return store_->remove(key); }
  std::optional<std::string> kept_outside_keyring() const override {
    if (!saved_) return std::nullopt;
    return kept_in_file_sentence(false, file_);
  }

 private:
  std::filesystem::path file_;
  std::shared_ptr<CredentialStore> store_;
  std::atomic<bool> saved_ = false;
};

// The Secret Service, with the user-only file beside it for the secrets the service answers for
// but cannot keep (see open_credential_store). At most one of the two holds a key after a save,
// so a read never meets two secrets of one key that disagree. Where a removal that should make it
// so fails, the keyring's secret is the one that counts: the file's copy is then either older
// (a save the keyring took) or that of a save that failed.
class KeyringFirstStore final : public CredentialStore {
 public:
  KeyringFirstStore(std::shared_ptr<CredentialStore> keyring, std::filesystem::path file)
      : keyring_(std::move(keyring)), file_(std::move(file)), store_(user_only_file_store(file_)) {}

  CredentialResult<void> save(std::string_view key, std::string_view secret) override {
    if (auto ok = check_credential_key(key); !ok) return ok;
    if (auto ok = check_credential_secret(secret); !ok) return ok;
    auto saved = keyring_->save(key, secret);
    if (saved) {
      // The keyring holds it now: a copy left in the file would only be a secret in the clear.
      if (auto removed = store_->remove(key); !removed)
        std::cerr << fmt::format("credentials: an older copy of a sign-in stays in {}: {}\n", file_.string(),
                                 removed.error().description);
      return saved;
    }
    if (saved.error().unreachable) return saved;
    auto kept = store_->save(key, secret);
    if (!kept) return saved;  // the keyring's refusal is the one the user can act on
    // A keyring that refuses the new secret may still hold an older one of the key (in a
    // collection other than the one saves go to), and a read asks the keyring first: it goes,
    // or the save is undone and fails, so that the key's secret stays the one from before.
    if (auto removed = keyring_->remove(key); !removed) {
      if (auto undone = store_->remove(key); !undone)
        std::cerr << fmt::format(
            "credentials: a sign-in that did not replace the keyring's older one stays in {}: {}\n", file_.string(),
            undone.error().description);
      return std::unexpected(CredentialFailure{
          fmt::format("{}; the keyring would not take the new secret, and the older one it holds for the key could not be "
                      "removed",
                      removed.error().description),
          removed.error().unreachable});
    }
    // Said once a run: each later save would only repeat it.
    if (!kept_in_file_.exchange(true))
      std::cerr << fmt::format(
          "credentials: the Secret Service could not store the sign-in ({}); it is kept in {}, readable only by you\n",
          saved.error().description, file_.string());
    return {};
  }

  CredentialResult<std::optional<std::string>> read(std::string_view key) override {
    auto found = keyring_->read(key);
    if (found && *found) return found;
    auto in_file = store_->read(key);
    // Without a key in the file, the keyring's answer stands (none, or why it cannot be read);
    // a file that cannot be read is news only when the keyring had nothing to say.
    if (in_file && *in_file) return in_file;
    if (!in_file && found) return in_file;
    return found;
  }

  CredentialResult<bool> remove(std::string_view key) override {
    // Both are asked whatever the first answers, so a sign-out leaves no copy behind that can go.
    auto from_file = store_->remove(key);
    auto from_keyring = keyring_->remove(key);
    if (!from_keyring) return from_keyring;
    if (!from_file) return from_file;
    return *from_keyring || *from_file;
  }

  std::optional<std::string> kept_outside_keyring() const override {
    if (!kept_in_file_) return std::nullopt;
    return kept_in_file_sentence(true, file_);
  }

 private:
  std::shared_ptr<CredentialStore> keyring_;
  std::filesystem::path file_;
  std::shared_ptr<CredentialStore> store_;
  std::atomic<bool> kept_in_file_ = false;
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
  return {fmt::format("Couldn't access platform secure storage: {}", what), true};
}

std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& data_dir) {
  std::filesystem::path file = data_dir / "credentials.json";
  auto unreachable = secret_service_unreachable();
  if (!unreachable) return holding_what_passes(std::make_shared<KeyringFirstStore>(secret_service_store(), file));
  std::cerr << fmt::format(
      "credentials: no Secret Service is running ({}); the Plumeris sign-in is kept in {}, readable only by you\n",
      *unreachable, file.string());
  return holding_what_passes(std::make_shared<FileOnlyStore>(file));
}

std::shared_ptr<CredentialStore> memory_credential_store() {
  return holding_what_passes(std::make_shared<MemoryStore>());
}

}  // namespace tarnwick::platform
