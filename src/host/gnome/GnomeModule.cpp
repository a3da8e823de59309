// GNOME on Wayland as a module of the Linux machine (linux/HostModules.h).
#include "host/gnome/DisplayConfigService.h"
#include "host/gnome/GnomeDisplays.h"
#include "host/linux/HostModules.h"

extern "C" __attribute__((visibility("default"))) halvane::host::DesktopDisplays* halvane_module_displays(
    halvane::os::Clock* clock, halvane::os::UnifiedLog* log) {
    auto gnome = halvane::host::GnomeDisplays::whenNeeded(*clock);
    // What the compositor is sent and what it refuses, in the system log.
    gnome->setTrace(halvane::host::traceInto(*log, "gnome", "ApplyMonitorsConfig"));
    return gnome.release();
}

// Whether the session is GNOME on Wayland: the compositor's display
// configuration service is on the session bus.
extern "C" __attribute__((visibility("default"))) bool halvane_module_session() {
    return halvane::host::displayConfigOnSessionBus();
}
