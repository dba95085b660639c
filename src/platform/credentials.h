// The operating system's credential store: one secret per key under the service name "Tarnwick".
// On Linux the Secret Service (libsecret) where one answers on the session bus; where none does, or
// where it answers but cannot store (no keyring to keep it in), a file readable only by the user in
// the data folder, announced on standard error and in a sentence for the user. Secrets are never
// logged or shown.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace tarnwick::platform {

inline constexpr std::string_view kCredentialService = "Tarnwick";

// A store failure carries its description, e.g. "Platform secure storage failure: ..." or
// "Couldn't access platform secure storage: ..."; callers embed it in their own sentence.
struct CredentialFailure {
  std::string description;
  // The store cannot be used for now (no session, a locked keyring) rather than refusing the
  // request: the user can set that right, so nothing is kept elsewhere instead.
  bool unreachable = false;
};

template <class T>
using CredentialResult = std::expected<T, CredentialFailure>;

// Every store is safe from several threads at once; each call is short and blocking (the Secret
// Service may show the desktop's unlock prompt and wait for the user). Every call checks the key
// with check_credential_key first and save checks the secret's length, so a store refuses what
// the Windows Credential Manager would refuse, in the same words. The stores made below hold every
// secret read from or saved to them for the masking (HeldSecret), until its key is removed or
// given another or the store goes, so that no report, diagnostics or log line carries it.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates or replaces the secret of `key`. The secret may be any bytes up to the limit of
  // 1,280 UTF-16 code units ("Attribute 'password encoded as UTF-16' is longer than platform
  // limit of 2560 chars"); on failure an earlier secret of the key stays as it was.
  virtual CredentialResult<void> save(std::string_view key, std::string_view secret) = 0;
  // The secret, or nullopt when the key has no entry. A stored secret that is not UTF-8 text
  // fails with "Data is not UTF-8 encoded". An entry that exists but cannot be read (a locked
  // keyring) is a failure, never nullopt.
  virtual CredentialResult<std::optional<std::string>> read(std::string_view key) = 0;
  // True when an entry was removed, false when there was none.
  virtual CredentialResult<bool> remove(std::string_view key) = 0;
  // The sentence the user is told once a secret of this run went to the user-only file instead
  // of the desktop's keyring; none while every secret is where the desktop keeps secrets.
  virtual std::optional<std::string> kept_outside_keyring() const { return std::nullopt; }
};

// What opening the entry of `key` checks before any store is asked: at most 513 bytes ("Attribute
// 'user' is longer than platform limit of 513 chars") of UTF-8 text without NUL characters.
// Callers that tell "the entry cannot be opened" apart from a failed save, read or remove call
// it first; the stores apply it again.
CredentialResult<void> check_credential_key(std::string_view key);

// The Secret Service when one is reachable, else the user-only file <data_dir>/credentials.json.
// Reachable means: a session bus is named by DBUS_SESSION_BUS_ADDRESS or exists at
// $XDG_RUNTIME_DIR/bus, and org.freedesktop.secrets runs there or starts within a few seconds.
// Nothing is tried without a session bus, so start-up never waits for one. Choosing the file
// prints one notice naming it on standard error. Never fails: a store that cannot be used
// reports that on each call.
// With a Secret Service, a save it refuses (it answers, but has no keyring that can take the
// entry: a desktop whose login keyring was never made) goes to the file, with a line on standard
// error and kept_outside_keyring() set, and an older entry of the key that the service still
// holds elsewhere is removed; when that one cannot be removed (its keyring is locked), the save
// fails and the file is left as it was. A save the keyring takes removes the file's copy of the
// key. A read looks in the file whenever the keyring does not hand the secret over, so a secret
// is found wherever it was saved; a removal removes the key from both. A keyring that is
// unreachable for now (locked) is a failure, as it is without the file: the user can unlock it.
std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& data_dir);
// The user-only file store on its own: one JSON file created with mode 0600 and replaced
// atomically on each change (the folder must belong to the user; it is made when missing).
// A file that other users may open, or that belongs to another user, is refused with a
// "Platform secure storage failure: ..." rather than read.
std::shared_ptr<CredentialStore> file_credential_store(const std::filesystem::path& file);
// Kept in memory only; for tests and for runs that must not touch the user's keyring.
std::shared_ptr<CredentialStore> memory_credential_store();

// `store`, telling when its calls wait on the person: the desktop's keyring may answer a call with
// a prompt of its own (the password for a new keyring, or to unlock one), in a window the
// application does not own and cannot name, and the call waits until it is answered. Once a call
// has waited `after` on `clock`, `waiting(true)` is called; once no call waits any more after that,
// `waiting(false)`. Calls that end sooner tell nothing. `waiting` runs on a thread of the store's
// or the caller's, never under a lock of the caller's; it must be quick and safe from any thread.
std::shared_ptr<CredentialStore> telling_long_waits(std::shared_ptr<CredentialStore> store, const Clock& clock,
                                                    Clock::Duration after, std::function<void(bool)> waiting);

}  // namespace tarnwick::platform
