#include "platform/credentials.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/clock.h"
#include "util/secret_mask.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using tarnwick::testing::TempDir;

const std::string kKeyTooLong = "Attribute 'user' is longer than platform limit of 513 chars";
const std::string kSecretTooLong = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

using testing::read_text;

unsigned mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string shown(const CredentialResult<std::optional<std::string>>& r) {
  if (!r) return "failure: " + r.error().description;
  return *r ? "secret: " + **r : "no entry";
}
std::string shown(const CredentialResult<bool>& r) {
  if (!r) return "failure: " + r.error().description;
  return *r ? "removed" : "no entry";
}
std::string shown(const CredentialResult<void>& r) { return r ? "saved" : "failure: " + r.error().description; }

// The same contract holds for every store; each test below runs on each of them.
struct StoreUnderTest {
  std::string name;
  std::function<std::shared_ptr<CredentialStore>(const TempDir&)> open;
};

const StoreUnderTest kStores[] = {
    {"memory", [](const TempDir&) { return memory_credential_store(); }},
    {"file", [](const TempDir& dir) { return file_credential_store(dir / "data" / "credentials.json"); }},
};

// The whole life of entries: none, saved, replaced, kept apart per key, removed.
void expect_round_trip(CredentialStore& store, const std::string& what) {
  SCOPED_TRACE(what);
  const std::string key = "https://plumeris.example";
  const std::string other = "http://127.0.0.1:8080";

  auto missing = store.read(key);
  ASSERT_TRUE(missing) << missing.error().description;
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_EQ(shown(store.remove(key)), "no entry");

  ASSERT_EQ(shown(store.save(key, "first-token")), "saved");
  ASSERT_EQ(shown(store.save(other, "with\0nul and ünïcode 🙂"s)), "saved");
  ASSERT_EQ(shown(store.save(key, "second-token")), "saved");
  EXPECT_EQ(shown(store.read(key)), "secret: second-token");
  EXPECT_EQ(shown(store.read(other)), "secret: with\0nul and ünïcode 🙂"s);
  ASSERT_TRUE(store.save("", ""));  // the empty token of a service that sent one is kept as such
  EXPECT_EQ(shown(store.read("")), "secret: ");

  EXPECT_EQ(shown(store.remove(key)), "removed");
  EXPECT_EQ(shown(store.read(key)), "no entry");
  EXPECT_EQ(shown(store.remove(key)), "no entry");
  EXPECT_TRUE(store.read(other).value().has_value());
  EXPECT_EQ(shown(store.remove(other)), "removed");
  EXPECT_EQ(shown(store.remove("")), "removed");
}

// What Windows would refuse is refused before the store is asked, and an earlier secret stays.
void expect_limits(CredentialStore& store, const std::string& what) {
  SCOPED_TRACE(what);
  struct Case {
    std::string key;
    std::string secret;
    std::string failure;  // empty: saved
  };
  const Case cases[] = {
      {repeat("k", 513), "token", ""},
      {repeat("é", 256) + "k", "token", ""},  // 513 bytes
      {repeat("k", 514), "token", kKeyTooLong},
      {repeat("é", 257), "token", kKeyTooLong},  // 257 characters but 514 bytes
      {"k", repeat("t", 1280), ""},
      {"k", repeat("é", 1280), ""},  // 2560 bytes of UTF-8 but 1280 UTF-16 units
      {"k", repeat("🙂", 640), ""},  // each takes two UTF-16 units
      {"k", repeat("t", 1281), kSecretTooLong},
      {"k", repeat("🙂", 640) + "t", kSecretTooLong},
      {"k", repeat("\xff", 1281), kSecretTooLong},  // each invalid byte counts as one unit
      {"a\0b"s, "token", "Platform secure storage failure: the key is not UTF-8 text without NUL characters"},
      {"\xff", "token", "Platform secure storage failure: the key is not UTF-8 text without NUL characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 12) + " / " + c.secret.substr(0, 12));
    if (c.failure.empty() || c.failure == kSecretTooLong) {
      ASSERT_EQ(shown(store.save(c.key, "earlier")), "saved");
    }
    auto saved = store.save(c.key, c.secret);
    if (c.failure.empty()) {
      EXPECT_TRUE(saved) << saved.error().description;
      EXPECT_EQ(shown(store.read(c.key)), "secret: " + c.secret);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().description, c.failure);
    if (c.failure == kSecretTooLong) {
      EXPECT_EQ(shown(store.read(c.key)), "secret: earlier");
    } else {
      // The key's own checks also stop a read or a removal.
      EXPECT_EQ(store.read(c.key).error().description, c.failure);
      EXPECT_EQ(store.remove(c.key).error().description, c.failure);
    }
  }
}

TEST(CredentialStores, KeepOneSecretPerKey) {
  for (const auto& s : kStores) {
    TempDir dir;
    expect_round_trip(*s.open(dir), s.name);
  }
}

TEST(CredentialStores, RefuseWhatThePlatformLimitsRefuse) {
  for (const auto& s : kStores) {
    TempDir dir;
    expect_limits(*s.open(dir), s.name);
  }
  EXPECT_EQ(check_credential_key(repeat("k", 514)).error().description, kKeyTooLong);
  EXPECT_TRUE(check_credential_key("https://plumeris.example"));
}

TEST(CredentialStores, ASecretThatIsNotTextFailsOnReadOnly) {
  for (const auto& s : kStores) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    auto store = s.open(dir);
    ASSERT_TRUE(store->save("k", "caf\xe9"));  // Latin-1, not UTF-8
    auto read = store->read("k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().description, "Data is not UTF-8 encoded");
    EXPECT_EQ(shown(store->remove("k")), "removed");
  }
}

TEST(CredentialStores, SeveralThreadsAtOnceLoseNothing) {
  for (const auto& s : kStores) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    auto store = s.open(dir);
    constexpr int kThreads = 6, kRounds = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        const std::string key = "https://studio-" + std::to_string(t) + ".example";
        for (int r = 0; r < kRounds; ++r) {
          const std::string secret = "token-" + std::to_string(t) + "-" + std::to_string(r);
          EXPECT_EQ(shown(store->save(key, secret)), "saved");
          EXPECT_EQ(shown(store->read(key)), "secret: " + secret);
          if (r % 2 == 0) {
            EXPECT_EQ(shown(store->remove(key)), "removed");
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // A fresh view of the same store (for the file: what another run would read) has every
    // thread's last secret.
    auto again = s.name == "file" ? s.open(dir) : store;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(shown(again->read("https://studio-" + std::to_string(t) + ".example")),
                "secret: token-" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
    }
  }
}

// Whatever passes through a store is a secret the app holds: the masking knows it by its value
// from its save or read until its entry is removed or given another, or the store goes.
TEST(CredentialStores, TheMaskingKnowsEachSecretWhileItsEntryHoldsIt) {
  const std::string first = "gst-Lq7Wm2Xp9Rv4Tz8Nk3Bd";  // of no form a mask knows
  const std::string second = "gst-Hc5Yn1Jf6Qs0Ue2Ga7Mw";
  auto masked = [](const std::string& secret) { return mask_secrets("seen " + secret) == "seen [redacted]"; };
  for (const auto& s : kStores) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    {
      auto store = s.open(dir);
      ASSERT_TRUE(store->save("https://plumeris.example", first));
      EXPECT_TRUE(masked(first)) << "once saved";
      ASSERT_TRUE(store->save("https://plumeris.example", second));
      EXPECT_FALSE(masked(first)) << "once replaced";
      EXPECT_TRUE(masked(second)) << "the replacement";
      ASSERT_TRUE(store->remove("https://plumeris.example"));
      EXPECT_FALSE(masked(second)) << "once removed";
      ASSERT_TRUE(store->save("https://plumeris.example", first));
    }
    EXPECT_FALSE(masked(first)) << "once the store is gone";
  }
  // What an earlier run saved is held from the moment it is read.
  TempDir dir;
  ASSERT_TRUE(file_credential_store(dir / "credentials.json")->save("https://plumeris.example", first));
  auto later = file_credential_store(dir / "credentials.json");
  EXPECT_FALSE(masked(first)) << "before the read";
  ASSERT_TRUE(later->read("https://plumeris.example").value());
  EXPECT_TRUE(masked(first)) << "once read";
}

// A store whose calls of a key wait until the test lets that key go, as a keyring's call waits
// on its prompt.
class WaitingStore final : public CredentialStore {
 public:
  CredentialResult<void> save(std::string_view key, std::string_view) override {
    wait(key);
    return {};
  }
  CredentialResult<std::optional<std::string>> read(std::string_view key) override {
    wait(key);
    return std::nullopt;
  }
  CredentialResult<bool> remove(std::string_view key) override {
    wait(key);
    return false;
  }
  void let_go(const std::string& key) {
    std::lock_guard lock(mutex_);
    open_.insert(key);
    changed_.notify_all();
  }

 private:
  void wait(std::string_view key) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_.contains(std::string(key)); });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> open_;
};

TEST(TellingLongWaits, SaysWhileACallWaitsOnThePersonAndNothingForOneThatAnswers) {
  constexpr auto kAfter = std::chrono::milliseconds(1500);
  struct Case {
    const char* what;
    bool waits;            // the call waits on the prompt past kAfter
    bool another_answers;  // meanwhile a call of another key answers at once
    std::vector<bool> told;
  };
  const Case cases[] = {
      {"a call that answers at once", false, false, {}},
      {"a call that waits on the prompt", true, false, {true, false}},
      {"a call that waits while another answers", true, true, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    auto inner = std::make_shared<WaitingStore>();
    inner->let_go("cloud:dropbox:1");
    if (!c.waits) inner->let_go("https://plumeris.example");
    std::mutex mutex;
    std::vector<bool> told;
    auto heard = [&] {
      std::lock_guard lock(mutex);
      return told;
    };
    auto store = telling_long_waits(inner, clock, kAfter, [&](bool waiting) {
      std::lock_guard lock(mutex);
      told.push_back(waiting);
    });
    std::jthread caller([&] { EXPECT_TRUE(store->save("https://plumeris.example", "token")); });
    if (c.waits) {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      clock.advance(kAfter);
      for (int i = 0; i < 2000 && heard().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(heard(), std::vector<bool>{true}) << "told while the call still waits";
      if (c.another_answers) {
        EXPECT_TRUE(store->read("cloud:dropbox:1"));
        EXPECT_EQ(heard(), std::vector<bool>{true}) << "the call that answered tells nothing";
      }
      inner->let_go("https://plumeris.example");
    }
    caller.join();
    EXPECT_EQ(heard(), c.told);
  }
}

TEST(FileCredentialStore, KeepsTheSecretsInAFileOnlyTheUserCanOpen) {
  TempDir dir;
  ::umask(022);
  const fs::path file = dir / "data" / "credentials.json";
  auto store = file_credential_store(file);
  ASSERT_EQ(shown(store->save("https://plumeris.example", "tok\"en")), "saved");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file),
            "{\n  \"service\": \"Tarnwick\",\n  \"secrets\": {\n    \"https://plumeris.example\": \"746f6b22656e\"\n  }\n}\n");
  // Another run finds it.
  EXPECT_EQ(shown(file_credential_store(file)->read("https://plumeris.example")), "secret: tok\"en");
  // No temporary file is left beside it, and the last removal takes the file away.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
  EXPECT_EQ(shown(store->remove("https://plumeris.example")), "removed");
  EXPECT_FALSE(fs::exists(file));
}

const std::string kGoodCredentials = R"({"service": "Tarnwick", "secrets": {"k": "746f6b656e"}})";

struct UntrustedFile {
  std::string what;
  std::string text;
  unsigned mode;
  bool foreign_owner;
  std::string failure;  // the description after the path
};

// The store refuses the file with a sentence naming it and why, and neither a save nor a
// removal goes past it: the file stays as it was.
void expect_refused(const UntrustedFile& c) {
  SCOPED_TRACE(c.what);
  TempDir dir;
  const fs::path file = dir / "credentials.json";
  std::ofstream(file) << c.text;
  ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  if (c.foreign_owner) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  }
  auto store = file_credential_store(file);
  auto read = store->read("k");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().description.starts_with("Platform secure storage failure: ")) << read.error().description;
  EXPECT_NE(read.error().description.find(file.string()), std::string::npos) << read.error().description;
  EXPECT_NE(read.error().description.find(c.failure), std::string::npos) << read.error().description;
  EXPECT_EQ(store->save("k", "new").error().description, read.error().description);
  EXPECT_EQ(store->remove("k").error().description, read.error().description);
  EXPECT_EQ(read_text(file), c.text);
}

TEST(FileCredentialStore, RefusesAFileItCannotTrust) {
  const std::string good = kGoodCredentials;
  const UntrustedFile cases[] = {
      {"readable by everyone", good, 0644, false, "other users can open"},
      {"readable by the group", good, 0640, false, "other users can open"},
      {"writable by the group", good, 0620, false, "other users can open"},
      {"not JSON", "{\"service\": \"Tarnwick\", ", 0600, false, "is not a credentials file"},
      {"a key twice", R"({"service": "Tarnwick", "service": "Tarnwick", "secrets": {}})", 0600, false,
       "is not a credentials file (duplicate field `service`)"},
      {"another service", R"({"service": "Other", "secrets": {}})", 0600, false,
       "is not a credentials file (its service is string \"Other\")"},
      {"secret not hexadecimal", R"({"service": "Tarnwick", "secrets": {"k": "xyz1"}})", 0600, false,
       "is not a credentials file (the secret of k is not hexadecimal text)"},
  };
  for (const auto& c : cases) expect_refused(c);
}

TEST(FileCredentialStore, RefusesAFileOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  expect_refused({"owned by another user", kGoodCredentials, 0600, true, "belongs to another user"});
}

TEST(FileCredentialStore, AFolderInTheWayIsAFailureNotAMissingEntry) {
  TempDir dir;
  fs::create_directories(dir / "credentials.json");
  auto store = file_credential_store(dir / "credentials.json");
  auto read = store->read("k");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().description.starts_with("Platform secure storage failure: ")) << read.error().description;
  EXPECT_FALSE(store->save("k", "token"));
}

// Sets or clears environment variables for one test, restoring them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(OpenCredentialStore, WithoutASecretServiceTheSignInGoesToTheUserOnlyFile) {
  struct Case {
    std::string what;
    std::function<void(ScopedEnv&, const TempDir&)> arrange;
    std::string reason;
  };
  GTestDBus* bus = nullptr;
  const Case cases[] = {
      {"no session bus",
       [](ScopedEnv& env, const TempDir& dir) {
         env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
         env.set("XDG_RUNTIME_DIR", dir.path().c_str());  // holds no "bus" socket
       },
       "no session bus"},
      {"a bus address that leads nowhere",
       [](ScopedEnv& env, const TempDir&) { env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-bus"); },
       "the session bus cannot be reached: "},
      {"a session bus without the service",
       [&bus](ScopedEnv& env, const TempDir&) {
         env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);  // remembered before the test bus replaces it
         bus = g_test_dbus_new(G_TEST_DBUS_NONE);
         g_test_dbus_up(bus);
         env.set("DBUS_SESSION_BUS_ADDRESS", g_test_dbus_get_bus_address(bus));
       },
       "org.freedesktop.secrets does not answer on the session bus: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScopedEnv env;
    c.arrange(env, dir);
    ::testing::internal::CaptureStderr();
    auto store = open_credential_store(dir / "data");
    std::string notice = ::testing::internal::GetCapturedStderr();
    if (bus != nullptr) {
      g_test_dbus_down(bus);
      g_object_unref(bus);
      bus = nullptr;
    }
    const fs::path file = dir / "data" / "credentials.json";
    EXPECT_TRUE(notice.starts_with("credentials: no Secret Service is running (" + c.reason)) << notice;
    EXPECT_TRUE(notice.ends_with("); the Plumeris sign-in is kept in " + file.string() + ", readable only by you\n"))
        << notice;
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1);
    ASSERT_EQ(shown(store->save("https://plumeris.example", "token")), "saved");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(notice.find("token"), std::string::npos);
  }
}

// The entries of the key in the keyring that the session bus leads to, as the desktop's keyring
// tools would list them (locked ones included).
std::size_t keyring_entries(const std::string& key) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Tarnwick"));
  g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << error->message;
  std::size_t count = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  return count;
}

bool keyring_is(const char* setup) {
  const char* keyrings = std::getenv("TARNWICK_TEST_KEYRING");
  return keyrings != nullptr && std::string_view(keyrings) == setup;
}

// A Secret Service that answers but has no keyring to keep an entry in (the login keyring was
// never made, and no prompt can make one): the sign-in is kept in the user-only file, the user
// is told so in one sentence, and every later call finds it there.
TEST(SecretServiceWithoutKeyring, KeepsTheSignInInTheUserOnlyFileAndSaysSo) {
  if (!keyring_is("no-login"))
    GTEST_SKIP() << "needs the private Secret Service without keyrings that tests/platform/secret_service.sh starts";
  TempDir dir;
  const fs::path file = dir / "data" / "credentials.json";
  const std::string key = "https://plumeris.example";
  ::testing::internal::CaptureStderr();
  auto store = open_credential_store(dir / "data");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the service answers
  EXPECT_EQ(store->kept_outside_keyring(), std::nullopt);

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(shown(store->save(key, "publish-token")), "saved");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.starts_with("credentials: the Secret Service could not store the sign-in (")) << log;
  EXPECT_EQ(log.find("publish-token"), std::string::npos) << log;
  EXPECT_EQ(store->kept_outside_keyring(),
            "The desktop's keyring could not store the Plumeris sign-in, so it is kept in " + file.string() +
                ", readable only by you.");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(shown(file_credential_store(file)->read(key)), "secret: publish-token");
  EXPECT_EQ(keyring_entries(key), 0u);

  // The next run reads it back, and the whole contract holds through the file.
  EXPECT_EQ(shown(open_credential_store(dir / "data")->read(key)), "secret: publish-token");
  ASSERT_EQ(shown(store->remove(key)), "removed");
  ::testing::internal::CaptureStderr();
  expect_round_trip(*store, "keyring without a collection");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // said once a run
  ASSERT_EQ(shown(store->save(key, "publish-token")), "saved");
  EXPECT_EQ(shown(store->remove(key)), "removed");
  EXPECT_EQ(shown(store->read(key)), "no entry");
  EXPECT_FALSE(fs::exists(file));
}

// An older sign-in that the Secret Service holds outside the collection new entries go to: in its
// session collection, which a service without a login keyring still has.
void put_in_session_collection(const std::string& key, const std::string& secret) {
  static const SecretSchema schema = {
      "com.tarnwick.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_SESSION, "Tarnwick: older", secret.c_str(), nullptr,
                                         &error, "service", "Tarnwick", "key", key.c_str(), nullptr))
      << (error != nullptr ? error->message : "not stored");
  ASSERT_EQ(keyring_entries(key), 1u);
}

// The service holds an older sign-in and refuses to store the new one: the new one goes to the
// file and the older one leaves the service, which every read asks first, so the app does not go
// on with the token the new sign-in replaced.
TEST(SecretServiceWithoutKeyring, ASignInItRefusesReplacesTheOlderOneItHolds) {
  if (!keyring_is("no-login"))
    GTEST_SKIP() << "needs the private Secret Service without keyrings that tests/platform/secret_service.sh starts";
  TempDir dir;
  const fs::path file = dir / "data" / "credentials.json";
  const std::string key = "https://replaced.plumeris.example";
  put_in_session_collection(key, "expired-token");
  auto store = open_credential_store(dir / "data");
  ASSERT_EQ(shown(store->read(key)), "secret: expired-token");

  ASSERT_EQ(shown(store->save(key, "new-token")), "saved");
  EXPECT_EQ(shown(store->read(key)), "secret: new-token");
  EXPECT_EQ(shown(open_credential_store(dir / "data")->read(key)), "secret: new-token");
  EXPECT_EQ(keyring_entries(key), 0u);
  EXPECT_EQ(shown(file_credential_store(file)->read(key)), "secret: new-token");
  EXPECT_EQ(shown(store->remove(key)), "removed");
  EXPECT_FALSE(fs::exists(file));
}

// With a keyring that takes entries, a sign-in kept in the file by an earlier run is still found,
// the next save moves it into the keyring (no copy stays in the clear), and a sign-out removes
// the key from both.
TEST(SecretService, FindsASignInKeptInTheFileAndMovesItIntoTheKeyring) {
  if (!keyring_is("login")) GTEST_SKIP() << "needs the private keyring that tests/platform/secret_service.sh starts";
  TempDir dir;
  const fs::path file = dir / "data" / "credentials.json";
  const std::string key = "https://moved.plumeris.example";
  ASSERT_EQ(shown(file_credential_store(file)->save(key, "kept-in-file")), "saved");
  auto store = open_credential_store(dir / "data");
  EXPECT_EQ(shown(store->read(key)), "secret: kept-in-file");

  ASSERT_EQ(shown(store->save(key, "in-keyring")), "saved");
  EXPECT_EQ(store->kept_outside_keyring(), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(keyring_entries(key), 1u);
  EXPECT_EQ(shown(open_credential_store(dir / "data")->read(key)), "secret: in-keyring");

  // A copy in the file beside the keyring's entry (left by a run whose keyring was away).
  ASSERT_EQ(shown(file_credential_store(file)->save(key, "stale")), "saved");
  EXPECT_EQ(shown(store->read(key)), "secret: in-keyring");
  EXPECT_EQ(shown(store->remove(key)), "removed");
  EXPECT_EQ(shown(store->read(key)), "no entry");
  EXPECT_EQ(keyring_entries(key), 0u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(shown(store->remove(key)), "no entry");
}

// Against a real Secret Service: GNOME Keyring on a bus of its own, started by
// secret_service.sh with a throw-away home folder. Run directly, it stays away from the keyring
// of whoever runs the tests.
TEST(SecretService, KeepsOneSecretPerKeyInTheDefaultCollection) {
  if (!keyring_is("login"))
    GTEST_SKIP() << "needs the private keyring that tests/platform/secret_service.sh starts";
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto store = open_credential_store(dir / "data");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no notice: the keyring is used

  expect_round_trip(*store, "secret service");
  expect_limits(*store, "secret service");
  ASSERT_EQ(shown(store->save("latin-1", "caf\xe9")), "saved");
  EXPECT_EQ(store->read("latin-1").error().description, "Data is not UTF-8 encoded");
  ASSERT_TRUE(store->remove("latin-1").value());

  // Several threads at once, each on its own key.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      const std::string key = "https://studio-" + std::to_string(t) + ".example";
      for (int r = 0; r < 5; ++r) {
        const std::string secret = "token-" + std::to_string(r);
        EXPECT_EQ(shown(store->save(key, secret)), "saved");
        EXPECT_EQ(shown(store->read(key)), "secret: " + secret);
      }
      EXPECT_EQ(shown(store->remove(key)), "removed");
    });
  }
  for (auto& th : threads) th.join();

  // The entry as the desktop's keyring tools show it, found by the next run, and nothing on disk.
  const std::string key = "https://plumeris.example";
  ASSERT_EQ(shown(store->save(key, "publish-token")), "saved");
  EXPECT_EQ(shown(open_credential_store(dir / "data")->read(key)), "secret: publish-token");
  EXPECT_FALSE(fs::exists(dir / "data" / "credentials.json"));
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Tarnwick"));
  g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(attributes);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = SECRET_ITEM(items->data);
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, "Tarnwick: https://plumeris.example");
  g_free(label);
  GHashTable* found = secret_item_get_attributes(item);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(found, "xdg:schema")), "com.tarnwick.Credential");
  g_hash_table_unref(found);
  SecretValue* value = secret_item_get_secret(item);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(secret_value_get_text(value), "publish-token");
  secret_value_unref(value);
  g_list_free_full(items, g_object_unref);

  // A locked keyring whose unlock prompt cannot be shown: the entry exists but cannot be
  // reached, which must not read as "signed out". Last, since nothing here can unlock it again.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  GList* collections = secret_service_get_collections(service);
  secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr) << error->message;
  const std::string locked = "Couldn't access platform secure storage: the keyring that holds the entry is locked";
  EXPECT_EQ(shown(store->read(key)), "failure: " + locked);
  EXPECT_EQ(shown(store->remove(key)), "failure: " + locked);
  auto saved = store->save(key, "other");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().description.starts_with("Couldn't access platform secure storage: ")) << saved.error().description;

  // With no default collection any more, a save is refused rather than locked out, while the
  // locked one still holds the older sign-in: were the new one kept in the file beside it, the
  // older one would be read the moment the keyring is unlocked. Keyrings differ in whether they
  // let a locked item be removed without its prompt; either way at most one secret of the key is
  // left, and it is the newer one unless the save failed.
  service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  secret_service_set_alias_sync(service, "default", nullptr, nullptr, &error);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr) << error->message;
  saved = store->save(key, "other");
  if (saved) {
    // The keyring let its older item go: only the file holds the key, with the new secret.
    EXPECT_EQ(keyring_entries(key), 0u);
    EXPECT_TRUE(fs::exists(dir / "data" / "credentials.json"));
  } else {
    EXPECT_EQ(saved.error().description,
              locked + "; the keyring would not take the new secret, and the older one it holds for the key could not be removed");
    EXPECT_TRUE(saved.error().unreachable);
    EXPECT_FALSE(fs::exists(dir / "data" / "credentials.json"));
    EXPECT_EQ(shown(store->read(key)), "failure: " + locked);
  }
}

}  // namespace
}  // namespace tarnwick::platform
