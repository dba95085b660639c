// The credential store of a session without a Secret Service: one JSON file that only its owner
// may open,
//   {"service": "Tarnwick", "secrets": {"<key>": "<secret as hexadecimal>", ...}}
// The secret is written in hexadecimal so that any bytes survive a JSON text (its strings hold
// only Unicode); that hides nothing. The file's mode is the whole protection, which is why a
// file other users could open is refused instead of read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/credential_checks.h"
#include "platform/credentials.h"
#include "util/atomic_file.h"
#include "util/json.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using Secrets = std::map<std::string, std::string, std::less<>>;

// Writes two lowercase digits per byte, high half first: 'K' is 0x4b, so it gives "4b". The loop
// variable is unsigned because a byte of 0x80 or more held in a signed char would shift to a
// negative index into kDigits.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Reverses to_hex and accepts only what it writes: "4B" is refused for its capital. Empty text
// gives an empty secret, not nullopt, so nullopt here means malformed text.
std::optional<std::string> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Also keeps hex[i + 1] within range in the loop below.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4b", hi is 4 and lo is 11: 4 << 4 | 11 is 75, the byte 'K'.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Holds no secrets between calls: each operation reads the whole file again, and a change writes
// the whole map back.
class FileStore final : public CredentialStore {
 public:
  explicit FileStore(fs::path file) : file_(std::move(file)) {}

  CredentialResult<void> save(std::string_view key, std::string_view secret) override {
    if (auto ok = check_credential_key(key); !ok) return ok;
    if (auto ok = check_credential_secret(secret); !ok) return ok;
    // Held from load to store. Otherwise two saves could start from the same map, and the later
    // write would drop the entry the earlier one added.
    std::lock_guard lock(mutex_);
    auto secrets = load();
    // Stopping here keeps a file that was refused or could not be parsed from being replaced by
    // one holding only the new secret.
    if (!secrets) return std::unexpected(secrets.error());
    secrets->insert_or_assign(std::string(key), std::string(secret));
    return store(*secrets);
  }

  CredentialResult<std::optional<std::string>> read(std::string_view key) override {
    if (auto ok = check_credential_key(key); !ok) return std::unexpected(ok.error());
    std::string secret;
    {
      std::lock_guard lock(mutex_);
      auto secrets = load();
      if (!secrets) return std::unexpected(secrets.error());
      // The map's std::less<> comparator lets a string_view be looked up without building a
      // std::string.
      auto it = secrets->find(key);
      if (it == secrets->end()) return std::nullopt;
      // Moving out of the map is fine, as it is this call's own copy; the text check then runs
      // after the lock is released.
      secret = std::move(it->second);
    }
    return secret_as_text(std::move(secret));
  }

  CredentialResult<bool> remove(std::string_view key) override {
    if (auto ok = check_credential_key(key); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    auto secrets = load();
    if (!secrets) return std::unexpected(secrets.error());
    auto it = secrets->find(key);
    // Nothing is written for an absent key, so this neither creates the file nor replaces it.
    if (it == secrets->end()) return false;
    secrets->erase(it);
    if (secrets->empty()) {
      // The last entry takes the file with it, so no copy of a secret stays behind.
      if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(storage_failure(fmt::format("couldn't remove {}: {}", file_.string(), std::strerror(errno))));
      return true;
    }
    if (auto stored = store(*secrets); !stored) return std::unexpected(stored.error());
    return true;
  }

 private:
  // Every secret in the file; none when there is no file yet. Callers hold mutex_.
  CredentialResult<Secrets> load() const {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file counts as an empty store, which lets the first save create it. Other
      // errors, such as EACCES, must fail, or the secrets would seem not to exist.
      if (errno == ENOENT) return Secrets{};
      return std::unexpected(storage_failure(fmt::format("couldn't open {}: {}", file_.string(), std::strerror(errno))));
    }
    std::string text;
    // Every failure after the open goes through here, so the descriptor is closed. Callers format
    // their message before the call, so strerror sees errno as the failed call left it, not as
    // close might change it.
    auto failed = [&](std::string what) {
      ::close(fd);
      return std::unexpected(storage_failure(what));
    };
    // Checked on the open file, so the file judged is the file read.
    struct stat st;
    if (::fstat(fd, &st) != 0) return failed(fmt::format("couldn't inspect {}: {}", file_.string(), std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return failed(fmt::format("{} is not a regular file", file_.string()));
    if (st.st_uid != ::geteuid())
      return failed(fmt::format("{} belongs to another user, so the sign-in in it cannot be trusted", file_.string()));
    // 077 covers all group and other permission bits: 0640 & 077 leaves 040 and is refused, while
    // 0600 leaves 0 and passes.
    if ((st.st_mode & 077) != 0)
      return failed(fmt::format("other users can open {}; make it readable only by you (chmod 600) and try again",
                                file_.string()));
    char buffer[4096];
    for (;;) {
      // A read may return fewer bytes than asked for, so only n bytes are appended and only 0 ends
      // the loop.
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(fmt::format("couldn't read {}: {}", file_.string(), std::strerror(errno)));
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse(text);
  }

  // Accepts the file whole or not at all. If a bad entry were skipped, the next save would write
  // the map back without it and lose it for good.
  CredentialResult<Secrets> parse(std::string_view text) const {
    auto unreadable = [&](std::string_view why) {
      return std::unexpected(storage_failure(fmt::format("{} is not a credentials file ({})", file_.string(), why)));
    };
    auto json = parse_json_strict(text);
    if (!json) return unreadable(json.error().message);
    // Exactly two members are allowed, because store writes only these two and would drop any
    // other.
    if (!json->is_object() || json->size() != 2 || !json->contains("service") || !json->contains("secrets"))
      return unreadable("expected an object with \"service\" and \"secrets\"");
    if ((*json)["service"] != std::string(kCredentialService))
      return unreadable(fmt::format("its service is {}", describe_json_value((*json)["service"])));
    const Json& entries = (*json)["secrets"];
    if (!entries.is_object()) return unreadable(invalid_type(entries, "a map of secrets"));
    Secrets secrets;
    for (const auto& [key, value] : entries.items()) {
      // The type is tested first, since get_ref throws on a value that is not a string; such a
      // value is reported like bad hexadecimal.
      auto bytes = value.is_string() ? from_hex(value.get_ref<const std::string&>()) : std::nullopt;
      if (!bytes) return unreadable(fmt::format("the secret of {} is not hexadecimal text", key));
      secrets.emplace(key, std::move(*bytes));
    }
    return secrets;
  }

  // Callers hold mutex_.
  CredentialResult<void> store(const Secrets& secrets) const {
    fs::path folder = file_.parent_path();
    std::error_code ec;
    // The return value is false when the folder already exists, so only ec tells a failure.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(storage_failure(fmt::format("couldn't create {}: {}", folder.string(), ec.message())));
    // Another user who owns the folder could swap the file under us.
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0)
      return std::unexpected(storage_failure(fmt::format("couldn't inspect {}: {}", folder.string(), std::strerror(errno))));
    if (st.st_uid != ::geteuid())
      return std::unexpected(storage_failure(fmt::format("{} belongs to another user", folder.string())));

    Json entries = Json::object();
    // Keys can go into JSON as they are: each was checked as UTF-8 by save or came from parsed
    // JSON.
    for (const auto& [key, secret] : secrets) entries[key] = to_hex(secret);
    Json file = {{"service", std::string(kCredentialService)}, {"secrets", std::move(entries)}};
    if (auto written = write_file_atomically(file_, file.dump(2) + "\n", FileReaders::owner_only); !written)
      return std::unexpected(storage_failure(written.error().text()));
    return {};
  }

  fs::path file_;
  // Guards the file's contents rather than a member. load and store must not lock it themselves:
  // it is not recursive and their callers already hold it.
  std::mutex mutex_;
};

}  // namespace

// The bare store, without the wrapper file_credential_store adds. Making it touches no file, so an
// unusable path shows only on the first call.
std::shared_ptr<CredentialStore> user_only_file_store(const std::filesystem::path& file) {
  return std::make_shared<FileStore>(file);
}

std::shared_ptr<CredentialStore> file_credential_store(const std::filesystem::path& file) {
  return holding_what_passes(user_only_file_store(file));
}

}  // namespace tarnwick::platform
