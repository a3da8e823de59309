#include "host/linux/LogindWakes.h"

#include <gio/gio.h>

namespace halvane::host {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr int kAskTimeoutMilliseconds = 1000;

// Whether someone owns the name on the bus now (without starting anything).
bool hasOwner(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kAskTimeoutMilliseconds, nullptr, &error);
    if (reply == nullptr) {
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace

LogindWakes::~LogindWakes() {
    if (bus_ != nullptr) {
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
    if (context_ != nullptr) {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
}

std::optional<std::uint64_t> LogindWakes::wakes() {
    if (!tried_) {
        tried_ = true;
        subscribe();
    }
    if (bus_ == nullptr) return std::nullopt;
    // The signals that came since the last question are delivered here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return wakes_;
}

void LogindWakes::subscribe() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return;  // no system bus: nothing to hear
    }
    if (!hasOwner(bus, kLogind)) {
        g_object_unref(bus);
        return;
    }
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &LogindWakes::onSignal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    bus_ = bus;
}

void LogindWakes::onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           void* self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = TRUE;
    g_variant_get(parameters, "(b)", &starting);
    if (starting == FALSE) ++static_cast<LogindWakes*>(self)->wakes_;
}

}  // namespace halvane::host
