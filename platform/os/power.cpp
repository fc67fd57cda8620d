/*
 * Blocks sleep through a logind inhibitor and works out the power source from a folder of
 * supplies. inhibit_sleep returns a SleepInhibitor that owns the descriptor, or an empty one as
 * soon as a step fails. power_supply is independent of it: it collects flags over the supplies and
 * decides after the loop, so their order does not matter.
 */
#include "platform/os/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "base/log.h"

namespace platform_os {
namespace {

constexpr std::string_view kTarget = "platform_os::power";
// logind answers at once when it is there; a bus that hangs must not hold the batch back long.
constexpr int kCallTimeoutMs = 5000;

// Only the first failure of the process is logged; later ones stay silent even when their reason
// differs.
void log_unprotected_once(std::string_view detail) {
  static std::once_flag once;
  std::call_once(once, [&] {
    base::log::info(kTarget,
                    "potência: não consegui impedir a suspensão do computador ({}); o "
                    "lote continua sem essa proteção",
                    detail);
  });
}

// A missing or unreadable file gives an empty string, which matches none of the values compared
// below.
std::string read_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
    line.pop_back();
  }
  return line;
}

}  // namespace

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given back first; overwriting fd_ would leave its descriptor open
    // and sleep blocked.
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void SleepInhibitor::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SleepInhibitor inhibit_sleep(std::string_view why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    log_unprotected_once(error != nullptr ? error->message : "sem barramento do sistema");
    if (error != nullptr) g_error_free(error);
    return {};
  }
  // The "s" format needs a NUL-terminated string, which a string_view does not promise.
  const std::string reason(why);
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep:idle", "Dravik", reason.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      &error);
  // The connection can go already: the lock hangs on the descriptor, not on the bus.
  g_object_unref(bus);
  if (reply == nullptr) {
    log_unprotected_once(error != nullptr ? error->message : "logind não respondeu");
    if (error != nullptr) g_error_free(error);
    if (fds != nullptr) g_object_unref(fds);
    return {};
  }
  // An "h" value is not a descriptor but a position in the list that came with the reply: 0 means
  // its first entry.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds != nullptr) {
    // A duplicate of the descriptor: the list closes its own copies when it goes.
    fd = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
  }
  if (fd < 0) {
    log_unprotected_once(error != nullptr ? error->message : "logind não deu o descritor");
    if (error != nullptr) g_error_free(error);
    return {};
  }
  return SleepInhibitor(fd);
}

PowerSupply power_supply(const std::filesystem::path& root) {
  bool external_online = false;
  bool external_offline = false;
  bool battery = false;
  bool discharging = false;
  bool charging_or_full = false;
  std::error_code ec;
  // A root that cannot be opened sets `ec`, the loop is not entered and the answer stays unknown.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto dir = it->path();
    const std::string type = read_line(dir / "type");
    if (type == "Mains" || type.starts_with("USB")) {
      const std::string online = read_line(dir / "online");
      if (online == "1") external_online = true;
      if (online == "0") external_offline = true;
    } else if (type == "Battery") {
      // Mice, keyboards and phones report batteries too; only the system's own counts.
      if (read_line(dir / "scope") == "Device") continue;
      battery = true;
      const std::string status = read_line(dir / "status");
      if (status == "Discharging") discharging = true;
      if (status == "Charging" || status == "Full" || status == "Not charging") {
        charging_or_full = true;
      }
    }
  }
  PowerSupply out;
  // One connected supply decides, even if a battery reports "Discharging" beside it. A battery
  // with status "Unknown" and a mains supply at "0" means on battery; a mains supply at "0" with
  // no battery stays unknown.
  if (external_online) {
    out.on_battery = false;
  } else if (battery && (discharging || external_offline)) {
    out.on_battery = true;
  } else if (battery && charging_or_full) {
    out.on_battery = false;
  }
  return out;
}

}  // namespace platform_os
