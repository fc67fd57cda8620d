/*
 * Tests the reading of power supplies against made-up folders and the sleep inhibitor against a
 * fake logind. The supply tests write small files shaped like the kernel's and check the battery
 * answer after each change. The inhibitor test starts a private D-Bus daemon, points the system
 * bus address at it and serves Inhibit from a second thread. That service hands out one end of a
 * pipe and watches the other, so closing the descriptor becomes visible as end of file. A build
 * with POWER_TEST_NO_BUS tests the refusal path in its place.
 */
#include "platform/os/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace platform_os {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dravik-power-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Rewrites only the files it is given and leaves the supply's others alone, so a second call
  // with the same name updates that supply. Each value ends in a newline, as in sysfs.
  void supply(const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
    fs::create_directories(root_ / name);
    for (const auto& [file, value] : files) std::ofstream(root_ / name / file) << value << "\n";
  }
  fs::path root_;
};

using PowerSupplyTest = TempDir;

TEST_F(PowerSupplyTest, MainsBatteryAndUnknown) {
  EXPECT_EQ(power_supply(root_ / "missing").on_battery, std::nullopt);
  EXPECT_EQ(power_supply(root_).on_battery, std::nullopt);

  // A desktop: only a mains supply, online.
  supply("AC", {{"type", "Mains"}, {"online", "1"}});
  EXPECT_EQ(power_supply(root_).on_battery, false);

  // A laptop unplugged, with a wireless mouse that reports its own battery.
  supply("AC", {{"type", "Mains"}, {"online", "0"}});
  // The battery says "Full", yet the expected answer is true: with a mains entry present, its
  // being offline decides, not the battery's status.
  supply("BAT0", {{"type", "Battery"}, {"status", "Full"}, {"scope", "System"}});
  // The "Device" scope marks a peripheral's battery, which must not count even though it is
  // discharging.
  supply("hidpp_battery_0", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}});
  EXPECT_EQ(power_supply(root_).on_battery, true);

  // Plugged in through USB-C.
  supply("ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}});
  // AC is still offline here, so one online supply of either kind is enough.
  EXPECT_EQ(power_supply(root_).on_battery, false);
  EXPECT_EQ(power_supply(root_).saver, std::nullopt);

  // Only a peripheral's battery: nothing is known about the computer.
  fs::remove_all(root_ / "AC");
  fs::remove_all(root_ / "BAT0");
  fs::remove_all(root_ / "ucsi-source-psy-1");
  EXPECT_EQ(power_supply(root_).on_battery, std::nullopt);

  // A battery without a mains entry tells by its own status.
  supply("BAT1", {{"type", "Battery"}, {"status", "Discharging"}});
  EXPECT_EQ(power_supply(root_).on_battery, true);
  supply("BAT1", {{"type", "Battery"}, {"status", "Charging"}});
  EXPECT_EQ(power_supply(root_).on_battery, false);
  // A status that says neither charging nor discharging leaves the answer open instead of
  // defaulting to mains.
  supply("BAT1", {{"type", "Battery"}, {"status", "Unknown"}});
  EXPECT_EQ(power_supply(root_).on_battery, std::nullopt);
}

// Held by the sink while it appends and by the tests while they read g_log.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture_log() {
  base::log::set_sink([](const base::log::Record& r) {
    std::lock_guard lock(g_log_mutex);
    g_log.emplace_back(r.message);
  });
}

#ifdef POWER_TEST_NO_BUS

TEST(SleepInhibitor, WithoutABusGoesOnAndSaysSoOnce) {
  capture_log();
  SleepInhibitor first = inhibit_sleep("exportando fotos");
  SleepInhibitor second = inhibit_sleep("exportando fotos");
  EXPECT_FALSE(first.held());
  EXPECT_FALSE(second.held());
  // Releasing an inhibitor that holds nothing must be accepted and must not log again.
  first.release();
  std::lock_guard lock(g_log_mutex);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_TRUE(g_log[0].starts_with("potência: não consegui impedir a suspensão do computador"))
      << g_log[0];
}

#else

// A stand-in for logind on a private bus of our own: it answers Inhibit with one end of a pipe
// and keeps the other, so the test sees when the lock is given back.
struct FakeLogind {
  std::string address;
  // With --fork the daemon outlives the popen command, so the pid it prints is the only handle for
  // ending it.
  pid_t daemon_pid = -1;
  std::thread thread;
  // Created by the service thread. The destructor may use it because start() returns only after
  // that thread has reported through the promise.
  GMainContext* context = nullptr;
  std::atomic<bool> stop{false};
  // Guards args and kept_end, which the service thread writes and the test reads.
  std::mutex mutex;
  std::vector<std::string> args;
  // Reading end of the pipe made for the latest Inhibit call, or -1 before one.
  int kept_end = -1;

  bool start() {
    std::FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (p == nullptr) return false;
    char line[512];
    if (std::fgets(line, sizeof line, p) == nullptr) {
      ::pclose(p);
      return false;
    }
    address = line;
    while (!address.empty() && address.back() == '\n') address.pop_back();
    // The daemon prints its address on the first line and its pid on the second, so the order of
    // the two reads matters.
    if (std::fgets(line, sizeof line, p) != nullptr) daemon_pid = std::atoi(line);
    ::pclose(p);
    if (address.empty() || daemon_pid <= 0) return false;
    std::promise<bool> ready;
    auto ready_future = ready.get_future();
    thread = std::thread([this, &ready] { serve(ready); });
    // Waits until the service has set itself up or failed, so the test cannot call Inhibit before
    // there is an object to answer.
    return ready_future.get();
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    if (std::string(method) != "Inhibit") return;
    const gchar *what, *who, *why, *mode;
    // "&s" lends pointers into params without copying; the strings stored in args below are copies
    // that outlive the call.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe(fds) != 0) return;
    {
      std::lock_guard lock(self->mutex);
      self->args = {what, who, why, mode};
      self->kept_end = fds[0];
    }
    GUnixFDList* list = g_unix_fd_list_new();
    // The list takes a duplicate of the descriptor, so the original is closed at once. A writing
    // end left open here would keep the kept end from ever seeing end of file. The reply carries
    // index, the position in the list, not the descriptor number.
    const gint index = g_unix_fd_list_append(list, fds[1], nullptr);
    ::close(fds[1]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            list);
    g_object_unref(list);
  }

  void serve(std::promise<bool>& ready) {
    context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers method calls to the context that
    // was the thread's default at registration, and that is the one the loop below runs.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool ok = bus != nullptr;
    // The signature has to agree with on_call, which unpacks four strings and returns one handle.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='h' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    if (ok) {
      // Registered before the name is requested, so a caller who finds the name also finds the
      // object. A registration id of 0 means failure.
      ok = g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0],
                                             &vtable, this, nullptr, nullptr) > 0;
    }
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = r != nullptr;
      if (r != nullptr) g_variant_unref(r);
    }
    if (error != nullptr) g_error_free(error);
    // Lets start() return, and the promise is a local variable there, so it must not be touched
    // after this.
    ready.set_value(ok);
    while (ok && !stop.load()) g_main_context_iteration(context, TRUE);
    if (bus != nullptr) g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }

  ~FakeLogind() {
    if (thread.joinable()) {
      // The loop blocks inside its iteration, so the flag alone would not end it. Setting it
      // before the wakeup ensures the woken loop sees it.
      stop.store(true);
      g_main_context_wakeup(context);
      thread.join();
    }
    // Context and pipe end are released only after the join, when the service thread can no longer
    // use them.
    if (context != nullptr) g_main_context_unref(context);
    if (kept_end >= 0) ::close(kept_end);
    if (daemon_pid > 0) ::kill(daemon_pid, SIGTERM);
  }
};

// Whether the client's end of the pipe was closed (the kept end reads end of file).
bool closed_by_client(int kept_end) {
  pollfd p{kept_end, POLLIN, 0};
  // Nothing is ever written to the pipe, so an event within the second allowed can only mean that
  // the last writing end was closed.
  return ::poll(&p, 1, 1000) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

TEST(SleepInhibitor, HoldsLogindsDescriptorUntilReleased) {
  FakeLogind logind;
  if (!logind.start()) GTEST_SKIP() << "no private D-Bus daemon could be started";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address.c_str(), 1);
  capture_log();

  SleepInhibitor lock = inhibit_sleep("exportando fotos");
  ASSERT_TRUE(lock.held());
  int kept = -1;
  {
    std::lock_guard guard(logind.mutex);
    EXPECT_EQ(logind.args,
              (std::vector<std::string>{"sleep:idle", "Dravik", "exportando fotos", "block"}));
    kept = logind.kept_end;
  }
  ASSERT_GE(kept, 0);
  pollfd p{kept, POLLIN, 0};
  // A timeout of 0 only looks: no event means the client still has its end open.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "released too early";

  // Moving must hand over the one descriptor without closing it, leaving the source empty so that
  // it cannot release the lock a second time.
  SleepInhibitor moved = std::move(lock);
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(closed_by_client(kept));
  std::lock_guard guard(g_log_mutex);
  // An inhibitor that was granted and released leaves no message.
  EXPECT_TRUE(g_log.empty());
}

#endif

}  // namespace
}  // namespace platform_os
