/*
 * Asks udisks2 over the system D-Bus to unmount a filesystem or power off a drive, and folds each
 * outcome into a UdisksAnswer. A request opens a private connection, has the manager turn the
 * device path into an object path, then calls a method on that object; powering off first takes
 * one more step, from the block object to its drive. A step that fails ends the request with its
 * own answer. The functions share no mutable state, and smart pointers release the connection,
 * replies and errors on every return.
 */
#include "platform/udisks.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::platform {
namespace {

constexpr const char* kUdisksService = "org.freedesktop.UDisks2";
constexpr const char* kManager = "/org/freedesktop/UDisks2/Manager";
// Unmounting writes out what the filesystem still holds and powering off waits for the drive;
// both may take well past D-Bus's usual 25 seconds on a slow card.
constexpr int kSlowCallMs = 120'000;

// The three deleters need no null check, because unique_ptr never calls its deleter for a null
// pointer.
struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using BusConnection = std::unique_ptr<GDBusConnection, GObjectUnref>;
using Variant = std::unique_ptr<GVariant, GVariantUnref>;
using Error = std::unique_ptr<GError, GErrorFree>;

// Expects a non-null error, so callers come here only after a call gave no reply. The first group
// means there was nobody to ask or the object lacks the method, which is Unavailable rather than
// Failed.
UdisksAnswer answer_for(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)) {
    return UdisksAnswer::Unavailable;
  }
  // The name stays empty for an error raised on this side, such as a time-out, which therefore
  // ends as Failed.
  std::string name;
  if (gchar* remote = g_dbus_error_get_remote_error(error); remote != nullptr) {
    name = remote;
    g_free(remote);
  }
  if (name == "org.freedesktop.UDisks2.Error.DeviceBusy") return UdisksAnswer::Busy;
  // A prefix match, since udisks2 has longer names that begin the same way, such as
  // NotAuthorizedCanObtain and NotAuthorizedDismissed.
  if (name.starts_with("org.freedesktop.UDisks2.Error.NotAuthorized") ||
      name == "org.freedesktop.UDisks2.Error.NotSupported") {
    return UdisksAnswer::Refused;
  }
  return UdisksAnswer::Failed;
}

// A private connection: closing it ends nothing else in the process, and losing the bus never
// makes GLib end the process as it would for the shared one.
BusConnection connect_system_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  // The bus flag makes GLib send the Hello message that a message bus requires before it routes
  // calls; without it this would be a plain peer connection.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return BusConnection(connection);
}

// Exactly one of the two is set: test `reply` first and read `error` only when it is null.
struct Call {
  Variant reply;
  Error error;
};

// `args` is a floating reference that the call consumes.
Call call(GDBusConnection* bus, const char* object, const char* interface, const char* method, GVariant* args,
          const char* reply_type, int timeout_ms = -1) {
  GError* error = nullptr;
  // GLib checks the reply against `reply_type` and reports a mismatch as an error, so callers may
  // unpack a reply without checking its shape. The flag lets the service ask the user for
  // authorization, and that wait counts towards the time-out; -1 means D-Bus's usual one.
  GVariant* reply = g_dbus_connection_call_sync(bus, kUdisksService, object, interface, method, args,
                                                G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, timeout_ms,
                                                nullptr, &error);
  return Call{Variant(reply), Error(error)};
}

// An empty array has no element to infer a type from, so the type is spelled out. The result is
// floating, for `call` to consume.
GVariant* no_options() { return g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)); }

// The service's object for the block device, or the answer that ends the request.
std::pair<std::string, UdisksAnswer> block_object(GDBusConnection* bus, const std::filesystem::path& device) {
  GVariantBuilder match;
  g_variant_builder_init(&match, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&match, "{sv}", "path", g_variant_new_string(device.c_str()));
  // For "/dev/sdb1" the arguments are ({'path': <'/dev/sdb1'>}, {}). g_variant_new uses up the
  // builder, so it needs no clearing.
  GVariant* args = g_variant_new("(a{sv}@a{sv})", &match, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  Call r = call(bus, kManager, "org.freedesktop.UDisks2.Manager", "ResolveDevice", args, "(ao)");
  if (!r.reply) return {{}, answer_for(r.error.get())};
  GVariantIter* objects = nullptr;
  g_variant_get(r.reply.get(), "(ao)", &objects);
  std::string object;
  const gchar* path = nullptr;
  // "&o" only borrows the text, so it is copied before the iterator and the reply go. If several
  // objects match, the first is taken; if none does, `object` stays empty.
  if (g_variant_iter_next(objects, "&o", &path)) object = path;
  g_variant_iter_free(objects);
  if (object.empty()) return {{}, UdisksAnswer::Unavailable};
  // Done here means only that the device was resolved and the caller may go on.
  return {object, UdisksAnswer::Done};
}

}  // namespace

UdisksAnswer udisks_unmount(const std::filesystem::path& device) {
  BusConnection bus = connect_system_bus();
  if (!bus) return UdisksAnswer::Unavailable;
  auto [object, answer] = block_object(bus.get(), device);
  if (answer != UdisksAnswer::Done) return answer;
  Call r = call(bus.get(), object.c_str(), "org.freedesktop.UDisks2.Filesystem", "Unmount", no_options(), "()",
                kSlowCallMs);
  return r.reply ? UdisksAnswer::Done : answer_for(r.error.get());
}

UdisksAnswer udisks_power_off(const std::filesystem::path& device) {
  BusConnection bus = connect_system_bus();
  if (!bus) return UdisksAnswer::Unavailable;
  auto [object, answer] = block_object(bus.get(), device);
  if (answer != UdisksAnswer::Done) return answer;

  // The drive is a property of the block object, so it is read through the standard Properties
  // interface.
  GVariant* args = g_variant_new("(ss)", "org.freedesktop.UDisks2.Block", "Drive");
  Call property = call(bus.get(), object.c_str(), "org.freedesktop.DBus.Properties", "Get", args, "(v)");
  if (!property.reply) return answer_for(property.error.get());
  GVariant* boxed = nullptr;
  // Unboxing gives a new reference, which `value` takes over and releases.
  g_variant_get(property.reply.get(), "(v)", &boxed);
  Variant value(boxed);
  // A "(v)" reply can box any type, so the type is checked before the text is read.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) return UdisksAnswer::Unavailable;
  std::string drive = g_variant_get_string(value.get(), nullptr);
  // "/" is how the service says the block device belongs to no drive (a loop device, say).
  if (drive == "/") return UdisksAnswer::Unavailable;

  // Sent to the drive's object, not the block device's: for "/dev/sdb1" it affects the whole drive
  // with all its partitions.
  Call r = call(bus.get(), drive.c_str(), "org.freedesktop.UDisks2.Drive", "PowerOff", no_options(), "()",
                kSlowCallMs);
  return r.reply ? UdisksAnswer::Done : answer_for(r.error.get());
}

}  // namespace tarnwick::platform
