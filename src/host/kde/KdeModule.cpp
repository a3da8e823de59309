// KDE Plasma on Wayland as a module of the Linux machine (linux/HostModules.h).
#include "host/kde/KWinOutputs.h"
#include "host/kde/KdeDisplays.h"
#include "host/linux/HostModules.h"

extern "C" __attribute__((visibility("default"))) halvane::host::DesktopDisplays* halvane_module_displays(
    halvane::os::Clock* clock, halvane::os::UnifiedLog* log) {
    auto kde = halvane::host::KdeDisplays::whenNeeded(*clock);
    // What KWin is sent and what it refuses, in the system log.
    kde->setTrace(halvane::host::traceInto(*log, "kde", "configuration"));
    return kde.release();
}

// Whether the session is KDE Plasma on Wayland: the compositor announces
// KWin's output device and output management globals.
extern "C" __attribute__((visibility("default"))) bool halvane_module_session() {
    return halvane::host::kwinOutputsAnnounced();
}
