/*
 * Opens the session bus only when the environment names one, and turns GDBus errors into a reason
 * in the run's language.
 */
#include "host/linux/SessionBus.h"

#include <cstdlib>
#include <filesystem>

#include "os/Messages.h"

namespace halvane::host {

std::string reasonOf(GError* error) {
    if (error == nullptr) return "no reason given";
    // Stripping edits the error in place, so its message loses the D-Bus error name prefix.
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message != nullptr ? error->message : "no reason given";
}

GDBusConnection* sessionBus(std::string& error) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The runtime folder counts only when it is an absolute path holding a "bus" entry; otherwise
    // it fails before GDBus is asked.
    if ((address == nullptr || *address == '\0') &&
        (runtime == nullptr || *runtime != '/' || !std::filesystem::exists(std::filesystem::path(runtime) / "bus"))) {
        error = os::localized("找不到会话总线：没有设置 DBUS_SESSION_BUS_ADDRESS",
                              "no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
        return nullptr;
    }
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (bus == nullptr)
        error = os::localized("无法连接会话总线：" + reasonOf(raw), "cannot reach the session bus: " + reasonOf(raw));
    // The error is freed only after both reasons have been read from it.
    if (raw != nullptr) g_error_free(raw);
    return bus;
}

}  // namespace halvane::host
