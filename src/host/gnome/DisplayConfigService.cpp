/*
 * Drives GNOME Mutter's display configuration service over the session D-Bus. SessionDisplayConfig
 * connects lazily in `reach`, on a main context of its own. It checks that the service name has an
 * owner and subscribes to MonitorsChanged and NameOwnerChanged; those handlers only set flags that
 * `waitForChange` reads. Every method call goes through `call`, which reaches first. A failure for
 * want of the service or the bus ends the run through `endWith`; refusals by the service come back
 * as error text. `displayConfigOnSessionBus` probes the name on a separate connection.
 */
#include "host/gnome/DisplayConfigService.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/linux/SessionBus.h"
#include "os/Messages.h"

namespace halvane::host {
namespace {

constexpr const char* kName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kInterface = "org.gnome.Mutter.DisplayConfig";
// Timeout for calls to the service itself; the bus-daemon queries below use 2000 ms.
constexpr int kCallTimeoutMs = 10000;

using Error = OwnedError;

// Never returns: the run ends with the reason in both languages.
[[noreturn]] void endWith(os::MachineFailure why, const std::string& zh, const std::string& en) {
    os::endRun(why, os::localized(zh, en));
}

[[noreturn]] void serviceLost() {
    endWith(os::MachineFailure::lost, "GNOME 的显示配置服务（org.gnome.Mutter.DisplayConfig）在会话总线上消失了",
            "GNOME's display configuration service (org.gnome.Mutter.DisplayConfig) went away from the session bus");
}

// The session bus, where a bus that closes must not end the process behind
// our back: the next call fails and says so in one line.
GDBusConnection* serviceBus(std::string& error) {
    GDBusConnection* bus = sessionBus(error);
    // Set at once, before any call can see the connection close.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

bool hasOwner(GDBusConnection* bus) {
    GError* raw = nullptr;
    // Asks the bus daemon whether the service name is owned, waiting up to 2 s. The reply type is
    // enforced, so the "(b)" read below matches it.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
    Error owned(raw);
    // A failed query counts as no owner.
    if (reply == nullptr) return false;
    gboolean owned_ = FALSE;
    g_variant_get(reply, "(b)", &owned_);
    g_variant_unref(reply);
    return owned_ != FALSE;
}

class SessionDisplayConfig final : public DisplayConfigService {
public:
    // Unsubscribing before releasing the connection keeps the handlers, which hold `this`, from
    // running after destruction.
    ~SessionDisplayConfig() override {
        if (bus_ != nullptr) {
            if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
            if (ownerWatch_ != 0) g_dbus_connection_signal_unsubscribe(bus_, ownerWatch_);
            g_object_unref(bus_);
        }
        if (context_ != nullptr) g_main_context_unref(context_);
    }

    bool reach(std::string& error) override {
        // Once connected, later calls return at once. A failed attempt leaves `bus_` null, so the
        // next call tries again.
        if (bus_ != nullptr) return true;
        context_ = g_main_context_new();
        // Made the thread default while subscribing, so the signal handlers are dispatched on
        // `context_`, which `waitForChange` iterates.
        g_main_context_push_thread_default(context_);
        bus_ = serviceBus(error);
        // A bus without the service is dropped with a reason, leaving the object unconnected.
        if (bus_ != nullptr && !hasOwner(bus_)) {
            error = os::localized("会话总线上没有 GNOME 的显示配置服务（org.gnome.Mutter.DisplayConfig）",
                                  "GNOME's display configuration service (org.gnome.Mutter.DisplayConfig) is not on the "
                                  "session bus");
            g_object_unref(bus_);
            bus_ = nullptr;
        }
        if (bus_ != nullptr) {
            subscription_ = g_dbus_connection_signal_subscribe(
                bus_, kName, kInterface, "MonitorsChanged", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
                    // Only flags the change; `waitForChange` clears the flag at its start.
                    static_cast<SessionDisplayConfig*>(self)->changed_ = true;
                },
                this, nullptr);
            ownerWatch_ = g_dbus_connection_signal_subscribe(
                bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kName,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   gpointer self) {
                    const gchar* newOwner = nullptr;
                    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
                    if (newOwner == nullptr || *newOwner == '\0') static_cast<SessionDisplayConfig*>(self)->lost_ = true;
                },
                this, nullptr);
        }
        // Undone before returning, on success and failure alike.
        g_main_context_pop_thread_default(context_);
        return bus_ != nullptr;
    }

    Variant currentState() override {
        GError* raw = nullptr;
        // Any failure, including a reply of another shape than the fixed type, ends the run
        // through `failed`, which never returns.
        GVariant* reply = call("GetCurrentState", nullptr,
                               G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"), &raw);
        Error owned(raw);
        if (reply == nullptr) failed(raw);
        return Variant(reply);
    }

    Result apply(GVariant* parameters, std::string& error) override {
        GError* raw = nullptr;
        GVariant* reply = call("ApplyMonitorsConfig", parameters, nullptr, &raw);
        Error owned(raw);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return Result::applied;
        }
        // A missing or non-remote error means the bus failed rather than the service, and ends the
        // run.
        if (raw == nullptr || !g_dbus_error_is_remote_error(raw)) failed(raw);
        gchar* name = g_dbus_error_get_remote_error(raw);
        std::string errorName = name != nullptr ? name : "";
        g_free(name);
        // These two errors mean the service is gone, not that it refused the request.
        if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" || errorName == "org.freedesktop.DBus.Error.NoReply")
            serviceLost();
        error = reasonOf(raw);
        // The compositor's configuration moved on since the state was read.
        return error.find("stale") != std::string::npos ? Result::stale : Result::refused;
    }

    std::optional<std::int32_t> setPowerSaveMode(std::int32_t mode, std::string& error) override {
        GError* raw = nullptr;
        // Writes through the properties interface, then reads the value back, so the result is
        // what the service now holds, which may differ from `mode`.
        GVariant* set = call("org.freedesktop.DBus.Properties", "Set",
                             g_variant_new("(ssv)", kInterface, "PowerSaveMode", g_variant_new_int32(mode)), nullptr, &raw);
        Error owned(raw);
        if (set == nullptr) {
            // A remote refusal of the write is reported as text with no value; any other failure
            // ends the run.
            if (raw == nullptr || !g_dbus_error_is_remote_error(raw)) failed(raw);
            error = reasonOf(raw);
            return std::nullopt;
        }
        g_variant_unref(set);
        GError* rawGet = nullptr;
        GVariant* got = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kInterface, "PowerSaveMode"),
                             G_VARIANT_TYPE("(v)"), &rawGet);
        Error ownedGet(rawGet);
        // Once the write succeeded, a failed read ends the run.
        if (got == nullptr) failed(rawGet);
        GVariant* value = nullptr;
        g_variant_get(got, "(v)", &value);
        std::optional<std::int32_t> now;
        // A value that is not int32 gives no result and the message below.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) now = g_variant_get_int32(value);
        g_variant_unref(value);
        g_variant_unref(got);
        if (!now) error = "PowerSaveMode is not a number";
        return now;
    }

    bool waitForChange(int milliseconds) override {
        std::string ignored;
        if (!reach(ignored)) {
            // Without the service, the call still takes the full time, then reports no change.
            g_usleep(static_cast<gulong>(milliseconds) * 1000);
            return false;
        }
        // Changes signalled before this call are not counted.
        changed_ = false;
        gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(milliseconds) * 1000;
        GSource* timer = nullptr;
        while (!changed_ && !lost_ && g_get_monotonic_time() < deadline) {
            if (g_dbus_connection_is_closed(bus_)) serviceLost();
            // The timer's round is the time left, at least 1 ms, so the blocking iteration below
            // cannot wait past the deadline.
            timer = g_timeout_source_new(static_cast<guint>(std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000)));
            g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, context_);
            // Blocks until a signal or the timer wakes the context.
            g_main_context_iteration(context_, TRUE);
            // Each round's timer is removed, since the iteration may have woken for a signal
            // before it fired.
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        // Losing the service ends the run rather than being reported as no change.
        if (lost_ || g_dbus_connection_is_closed(bus_)) serviceLost();
        return changed_;
    }

    std::string describe() override {
        std::string ignored;
        // Empty when the service cannot be reached or the owner query fails; otherwise the owner's
        // unique bus name.
        if (!reach(ignored)) return "";
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kName),
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
        Error owned(raw);
        if (reply == nullptr) return "";
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string text = owner != nullptr ? owner : "";
        g_variant_unref(reply);
        return text;
    }

private:
    GVariant* call(const char* method, GVariant* parameters, const GVariantType* replyType, GError** error) {
        // Calls on the service's own interface; the other overload also reaches the properties
        // interface.
        return call(kInterface, method, parameters, replyType, error);
    }
    GVariant* call(const char* interface, const char* method, GVariant* parameters, const GVariantType* replyType,
                   GError** error) {
        std::string reason;
        // The reason from `reach` is already localized, so it is passed as both texts.
        if (!reach(reason)) endWith(os::MachineFailure::unavailable, reason, reason);
        g_main_context_push_thread_default(context_);
        GVariant* reply = g_dbus_connection_call_sync(bus_, kName, kPath, interface, method, parameters, replyType,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, error);
        g_main_context_pop_thread_default(context_);
        return reply;
    }

    // A call that failed for want of the service (or of the bus) ends the run.
    [[noreturn]] void failed(GError* error) {
        // Remote errors other than ServiceUnknown and NoReply end the run as unavailable, with the
        // service's reason. A null error, a local error or either of those two names ends it as
        // lost.
        if (error != nullptr && g_dbus_error_is_remote_error(error)) {
            gchar* name = g_dbus_error_get_remote_error(error);
            std::string errorName = name != nullptr ? name : "";
            g_free(name);
            if (errorName != "org.freedesktop.DBus.Error.ServiceUnknown" && errorName != "org.freedesktop.DBus.Error.NoReply") {
                auto reason = reasonOf(error);
                endWith(os::MachineFailure::unavailable, "GNOME 的显示配置服务出错：" + reason,
                        "GNOME's display configuration service failed: " + reason);
            }
        }
        serviceLost();
    }

    // The private context on which the signal handlers run; `changed_` and `lost_` are written
    // only by those handlers and by `waitForChange`.
    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0, ownerWatch_ = 0;
    bool changed_ = false, lost_ = false;
};

}  // namespace

// Nothing connects until the first call that needs the bus.
std::unique_ptr<DisplayConfigService> sessionDisplayConfig() { return std::make_unique<SessionDisplayConfig>(); }

// Uses its own connection and releases it before returning; no subscriptions are made.
bool displayConfigOnSessionBus() {
    std::string error;
    GDBusConnection* bus = serviceBus(error);
    if (bus == nullptr) return false;
    bool found = hasOwner(bus);
    g_object_unref(bus);
    return found;
}

}  // namespace halvane::host
