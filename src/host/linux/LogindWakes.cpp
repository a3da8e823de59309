/*
 * Counts wakes from sleep by listening for logind's PrepareForSleep signal on the system bus, and
 * also exposes two plain functions for other modules: setting a backlight through logind and
 * probing whether the system bus answers. LogindWakes subscribes lazily on the first wakes() call.
 * It checks that logind owns its name first, and registers the signal on a private main context
 * made thread-default only for that registration. Signals are dispatched only when wakes() or the
 * destructor iterates that context, so onSignal runs on the asking thread and needs no lock around
 * the counter.
 */
#include "host/linux/LogindWakes.h"

#include <gio/gio.h>

#include <cstdio>

namespace halvane::host {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
// Bounds the NameHasOwner question so a stalled bus cannot hold up the first wakes() call for
// long.
constexpr int kAskTimeoutMilliseconds = 1000;

// Whether someone owns the name on the bus now (without starting anything).
bool hasOwner(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kAskTimeoutMilliseconds, nullptr, &error);
    // A failed call frees its GError and counts as "no owner", so the caller skips subscribing
    // rather than reporting an error.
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

// The signal is unsubscribed before the connection is dropped, so no callback can fire for a dead
// object. The private context is then drained of whatever was already queued on it before its last
// reference goes.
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
    // The subscription is attempted only once; if it fails, every later call returns nullopt
    // without trying again.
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
    // Without logind on the bus, the connection is released and bus_ stays null, which wakes()
    // reports as no answer.
    if (!hasOwner(bus, kLogind)) {
        g_object_unref(bus);
        return;
    }
    context_ = g_main_context_new();
    // Making the private context thread-default during the subscribe call ties the signal's
    // dispatch to that context, which only wakes() and the destructor iterate.
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &LogindWakes::onSignal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    // bus_ is assigned last so every early return above leaves it null and the destructor skips
    // unsubscribing.
    bus_ = bus;
}

// PrepareForSleep carries true before sleeping and false after waking; only the false edge is
// counted, so one sleep and resume adds exactly 1.
void LogindWakes::onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           void* self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = TRUE;
    g_variant_get(parameters, "(b)", &starting);
    if (starting == FALSE) ++static_cast<LogindWakes*>(self)->wakes_;
}

}  // namespace halvane::host

// The logind module (linux/HostModules.h).
extern "C" __attribute__((visibility("default"))) halvane::host::WakeAnnouncements* halvane_module_wake_announcements() {
    // Returns a heap object the module's caller owns; it does not touch the bus until wakes() is
    // first called.
    return new halvane::host::LogindWakes();
}

// Asks systemd-logind to set a backlight for the caller's session, which it
// does for the session's active user without root. False, with the reason in
// `why`, when it does not.
extern "C" __attribute__((visibility("default"))) bool halvane_module_set_brightness(const char* device, long level,
                                                                                      char* why, std::size_t capacity) {
    GError* error = nullptr;
    // Copies the GError's message if there is one, else the fixed reason, truncated to `capacity`.
    // It then clears the error so it is not leaked.
    auto fail = [&](const char* reason) {
        if (capacity > 0) std::snprintf(why, capacity, "%s", error != nullptr ? error->message : reason);
        g_clear_error(&error);
        return false;
    };
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) return fail("no system bus");
    // The call waits at most 5000 ms for logind's reply, and `level` is passed as an unsigned
    // 32-bit value of the "backlight" subsystem.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session",
        "SetBrightness", g_variant_new("(ssu)", "backlight", device, static_cast<guint32>(level)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // The connection is released before the reply is checked; any GError stays in `error` for
    // fail() to report.
    g_object_unref(bus);
    if (reply == nullptr) return fail("no answer");
    g_variant_unref(reply);
    return true;
}

// Whether the system bus answers.
extern "C" __attribute__((visibility("default"))) bool halvane_module_system_bus() {
    GError* error = nullptr;
    // Only whether a connection can be obtained is checked; it is released at once.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus != nullptr) g_object_unref(bus);
    g_clear_error(&error);
    return bus != nullptr;
}
