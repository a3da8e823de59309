#pragma once
// The session bus, as the desktops' services on it are reached through GDBus.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace halvane::host {

// The session bus the environment names (DBUS_SESSION_BUS_ADDRESS, or the
// runtime folder's "bus"): without one, GDBus is not left to start a bus. Null,
// with the reason in the run's language, when there is none or it cannot be
// reached.
GDBusConnection* sessionBus(std::string& error);

// A GError owned, freed when it goes.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using OwnedError = std::unique_ptr<GError, GErrorFree>;

// A service's own words for what went wrong, without the D-Bus error name
// GDBus puts in front.
std::string reasonOf(GError* error);

}  // namespace halvane::host
