/*
 * Runs udisks_unmount and udisks_power_off against a fake disk service on a private message bus,
 * and checks both the answer returned and the calls that reached the service. The fixture starts
 * the bus and points DBUS_SYSTEM_BUS_ADDRESS at it; a test then connects the fake to the same
 * address before its first client call. The fake replies from its own thread while the test thread
 * waits in the client, so a mutex guards the recorded calls and the planned error, which both
 * threads touch.
 */
#include "platform/udisks.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::platform {
namespace {

constexpr const char* kBlock = "/org/freedesktop/UDisks2/block_devices/sdz1";
constexpr const char* kDrive = "/org/freedesktop/UDisks2/drives/Card_Reader";

// serve() picks these interfaces by position: 0 Manager, 1 Block, 2 Filesystem, 3 Drive.
// Reordering them means changing the numbers passed to add() too, or an object gets the wrong
// interface.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name='org.freedesktop.UDisks2.Manager'>
    <method name='ResolveDevice'>
      <arg type='a{sv}' direction='in'/><arg type='a{sv}' direction='in'/><arg type='ao' direction='out'/>
    </method>
  </interface>
  <interface name='org.freedesktop.UDisks2.Block'><property name='Drive' type='o' access='read'/></interface>
  <interface name='org.freedesktop.UDisks2.Filesystem'>
    <method name='Unmount'><arg type='a{sv}' direction='in'/></method>
  </interface>
  <interface name='org.freedesktop.UDisks2.Drive'>
    <method name='PowerOff'><arg type='a{sv}' direction='in'/></method>
  </interface>
</node>)xml";

// A stand-in for the disk service, as udisks2 answers on the system bus: it knows one block
// device, /dev/sdz1, on one drive. It runs its own main loop on its own thread.
class FakeDiskService {
 public:
  // Waits until serve() has finished its set-up or failed, so ok() is settled and the name
  // requested before a test makes its first call. The promise also orders the thread's write of
  // loop_ before the destructor's read.
  explicit FakeDiskService(std::string address) : address_(std::move(address)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    ok_ = started.get();
  }
  // A null loop_ means set-up failed and serve() returns by itself, so the join is enough. The
  // join also waits for the connection to close, after which the bus no longer lists the fake as
  // the name's owner.
  ~FakeDiskService() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }

  bool ok() const { return ok_; }
  // The error the next Unmount answers with; empty for success.
  void fail_unmount_with(std::string error) {
    std::lock_guard lock(mu_);
    unmount_error_ = std::move(error);
  }
  // "Method object" for every call of Unmount and PowerOff, in order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar* object, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<FakeDiskService*>(self)->answer(object, method, params, invocation);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_object_path(kDrive);
  }

  void answer(const std::string& object, const std::string& method, GVariant* params,
              GDBusMethodInvocation* invocation) {
    if (method == "ResolveDevice") {
      GVariant* match = g_variant_get_child_value(params, 0);
      const gchar* path = nullptr;
      // The "&s" format borrows the string from match, so the comparison has to come before match
      // is released.
      bool known = g_variant_lookup(match, "path", "&s", &path) && std::string(path) == "/dev/sdz1";
      g_variant_unref(match);
      GVariantBuilder objects;
      // The full array type is given up front so that an unknown device can be answered with an
      // empty array, which has no element to take a type from.
      g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
      if (known) g_variant_builder_add(&objects, "o", kBlock);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ao)", &objects));
      return;
    }
    std::string error;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(method + " " + object);
      // Taking the error also clears it, so one planned failure hits one Unmount and the next
      // succeeds; a PowerOff in between leaves it waiting.
      if (method == "Unmount") error = std::exchange(unmount_error_, {});
    }
    if (!error.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, error.c_str(), "refused by the stand-in");
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve(std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls for an object to the context that was the thread's default when it was
    // registered. The push must therefore come before add(), or the callbacks would not run in
    // this thread's loop.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    bool ok = bus != nullptr && node != nullptr;
    if (ok) {
      const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
      // The first failure sticks: once ok is false, later registrations are skipped. kBlock is
      // added twice because one object carries both Block and Filesystem.
      auto add = [&](const char* object, int interface) {
        ok = ok && g_dbus_connection_register_object(bus, object, node->interfaces[interface], &vtable, this,
                                                     nullptr, nullptr) != 0;
      };
      add("/org/freedesktop/UDisks2/Manager", 0);
      add(kBlock, 1);
      add(kBlock, 2);
      add(kDrive, 3);
      // The name is requested after the objects are registered, so a client that finds the name
      // also finds what it calls.
      GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.UDisks2", 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                    nullptr);
      ok = ok && owned != nullptr;
      if (owned != nullptr) g_variant_unref(owned);
    }
    if (ok) loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  bool ok_ = false;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::string unmount_error_;
  std::vector<std::string> calls_;
};

// A private message bus standing in for the system bus while a test runs.
class Udisks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gchar* daemon = g_find_program_in_path("dbus-daemon"); daemon != nullptr) {
      g_free(daemon);
    } else {
      GTEST_SKIP() << "dbus-daemon is not installed, so no private bus can stand in for the system bus";
    }
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", g_test_dbus_get_bus_address(bus_), 1);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp has skipped, and then there is neither a bus to stop nor
    // a variable to restore.
    if (bus_ == nullptr) return;
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

  GTestDBus* bus_ = nullptr;
  std::optional<std::string> saved_;
};

TEST_F(Udisks, PowersOffTheDriveThatHoldsTheDevice) {
  FakeDiskService service(address());
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(udisks_power_off("/dev/sdz1"), UdisksAnswer::Done);
  // The entry names the drive, not the block device, so the client must have followed the Drive
  // property. ResolveDevice is answered before the recording step and so leaves no entry.
  EXPECT_EQ(service.calls(), std::vector<std::string>{std::string("PowerOff ") + kDrive});
}

TEST_F(Udisks, UnmountPassesOnABusyFilesystemAndThenSucceeds) {
  FakeDiskService service(address());
  ASSERT_TRUE(service.ok());
  service.fail_unmount_with("org.freedesktop.UDisks2.Error.DeviceBusy");
  EXPECT_EQ(udisks_unmount("/dev/sdz1"), UdisksAnswer::Busy);
  service.fail_unmount_with("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain");
  EXPECT_EQ(udisks_unmount("/dev/sdz1"), UdisksAnswer::Refused);
  EXPECT_EQ(udisks_unmount("/dev/sdz1"), UdisksAnswer::Done);
  // Refused attempts count too: answer() records the call before it replies, so two failures and
  // one success give three equal entries.
  EXPECT_EQ(service.calls(), std::vector<std::string>(3, std::string("Unmount ") + kBlock));
}

TEST_F(Udisks, WithoutTheServiceOrTheDeviceNothingIsAsked) {
  {
    // The inner scope ends the fake before the checks below, which need the bus without the
    // service.
    FakeDiskService service(address());
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(udisks_power_off("/dev/unknown"), UdisksAnswer::Unavailable);
    EXPECT_EQ(udisks_unmount("/dev/unknown"), UdisksAnswer::Unavailable);
    EXPECT_TRUE(service.calls().empty());
  }
  // The bus is there but nobody owns the service's name.
  EXPECT_EQ(udisks_power_off("/dev/sdz1"), UdisksAnswer::Unavailable);
  // No bus at all, as on a machine without a desktop.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
  EXPECT_EQ(udisks_power_off("/dev/sdz1"), UdisksAnswer::Unavailable);
}

}  // namespace
}  // namespace tarnwick::platform
