#include "platform/secret_service.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "platform/credential_checks.h"

namespace tarnwick::platform {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
// Long enough for a keyring daemon to be started by the bus at log-in, short enough that a
// wedged one does not hold the window back for long.
constexpr int kStartTimeoutMs = 5000;

const SecretSchema kSchema = {
    "com.tarnwick.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

const std::string kService(kCredentialService);

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A bus or daemon that is missing, gone or locked is "cannot be reached for now"; everything the
// service itself refuses is a failure of the store.
bool means_unreachable(const GError& e) {
  if (e.domain == SECRET_ERROR) return e.code == SECRET_ERROR_IS_LOCKED;
  if (e.domain == G_IO_ERROR) return true;  // the bus connection itself
  if (e.domain != G_DBUS_ERROR) return false;
  switch (e.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

CredentialFailure failure_of(GError* raw) {
  ErrorPtr e(raw);
  // "GDBus.Error:org.freedesktop.Secret.Error.IsLocked: ..." reads better without the name.
  g_dbus_error_strip_remote_error(e.get());
  std::string what = e->message != nullptr ? e->message : "unknown error";
  return means_unreachable(*e) ? storage_unreachable(what) : storage_failure(what);
}

// True when an entry of the key exists but is locked: the lookups skip such entries (after an
// unlock prompt that was dismissed or could not be shown), which must not read as "no entry".
// Asked of the service itself: libsecret's item objects only learn of a lock through signals
// that a main loop would have to deliver, and none runs here.
CredentialResult<bool> locked_entry_exists(const std::string& key) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return std::unexpected(failure_of(error));
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchema.name);
  g_variant_builder_add(&attributes, "{ss}", "service", kService.c_str());
  g_variant_builder_add(&attributes, "{ss}", "key", key.c_str());
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "SearchItems", g_variant_new("(a{ss})", &attributes),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(service);
  if (reply == nullptr) return std::unexpected(failure_of(error));
  // The answer is (unlocked paths, locked paths).
  GVariant* locked = g_variant_get_child_value(reply, 1);
  bool any = g_variant_n_children(locked) > 0;
  g_variant_unref(locked);
  g_variant_unref(reply);
  return any;
}

CredentialFailure locked() { return storage_unreachable("the keyring that holds the entry is locked"); }

// libsecret's synchronous calls run on a main context of their own, so they are safe from any
// thread; GDBus shares one connection underneath.
class SecretServiceStore final : public CredentialStore {
 public:
  CredentialResult<void> save(std::string_view key, std::string_view secret) override {
    if (auto ok = check_credential_key(key); !ok) return ok;
    if (auto ok = check_credential_secret(secret); !ok) return ok;
    std::string k(key);
    std::string label = fmt::format("{}: {}", kCredentialService, key);
    // The binary form keeps every byte of the secret (a C string would stop at a NUL).
    SecretValue* value =
        secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", kService.c_str(), "key",
                                                        k.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return std::unexpected(failure_of(error));
    if (!stored) return std::unexpected(storage_failure("the Secret Service did not store the entry"));
    return {};
  }

  CredentialResult<std::optional<std::string>> read(std::string_view key) override {
    if (auto ok = check_credential_key(key); !ok) return std::unexpected(ok.error());
    std::string k(key);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", kService.c_str(),
                                                            "key", k.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure_of(error));
    if (value == nullptr) {
      auto is_locked = locked_entry_exists(k);
      if (!is_locked) return std::unexpected(is_locked.error());
      if (*is_locked) return std::unexpected(locked());
      return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret = bytes != nullptr ? std::string(bytes, length) : std::string();
    secret_value_unref(value);
    return secret_as_text(std::move(secret));
  }

  CredentialResult<bool> remove(std::string_view key) override {
    if (auto ok = check_credential_key(key); !ok) return std::unexpected(ok.error());
    std::string k(key);
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(&kSchema, nullptr, &error, "service", kService.c_str(), "key", k.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure_of(error));
    if (removed) return true;
    auto is_locked = locked_entry_exists(k);
    if (!is_locked) return std::unexpected(is_locked.error());
    if (*is_locked) return std::unexpected(locked());
    return false;
  }
};

// The address GDBus would use for the session bus, without its last resort of launching a bus
// through X11: empty when the session has none.
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  std::string socket = (std::filesystem::path(runtime) / "bus").string();
  struct stat st;
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = fmt::format("unix:path={}", escaped);
  g_free(escaped);
  return address;
}

}  // namespace

std::optional<std::string> secret_service_unreachable() {
  std::string address = session_bus_address();
  if (address.empty()) return "no session bus";
  // A connection of our own, closed after the question: the shared one that libsecret uses
  // later is then made only when a Secret Service is there to use it.
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    ErrorPtr e(error);
    return fmt::format("the session bus cannot be reached: {}", e->message);
  }
  // Answers at once when the service runs, and starts it when the bus knows how.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "StartServiceByName",
                                                g_variant_new("(su)", kSecretsName, 0u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kStartTimeoutMs, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    ErrorPtr e(error);
    g_dbus_error_strip_remote_error(e.get());
    return fmt::format("{} does not answer on the session bus: {}", kSecretsName, e->message);
  }
  g_variant_unref(reply);
  return std::nullopt;
}

std::shared_ptr<CredentialStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tarnwick::platform
