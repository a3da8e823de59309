// The X11 desktop as a module of the Linux machine (linux/HostModules.h).
#include "host/x11/X11Displays.h"
#include "os/UnifiedLog.h"

extern "C" __attribute__((visibility("default"))) halvane::host::DesktopDisplays* halvane_module_displays(
    halvane::os::Clock* clock, halvane::os::UnifiedLog*) {
    return halvane::host::X11Displays::whenNeeded(*clock).release();
}
