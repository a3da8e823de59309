#pragma once
// KWin's screenshot service, org.kde.KWin.ScreenShot2 at /org/kde/KWin/ScreenShot2
// on the session bus. KWin serves it only to a program named (by its
// executable's path) in a desktop file that declares
// X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2; the package
// installs one (packaging/kde/halvanectl.desktop).
#include <string>
#include <utility>
#include <variant>

#include "os/ScreenCapture.h"

typedef struct _GError GError;

namespace halvane::host {

// One picture of the output on connector `name`, in its pixels; or why not,
// in the run's language.
std::variant<os::Image, std::string> kwinCaptureScreen(const std::string& name, bool showsCursor);

// Why a call to the service failed, in the run's language: not on the bus,
// no answer in time (with the bound), not authorized (only when KWin or the
// bus says so), or KWin's error as it came.
std::string kwinCaptureFailure(GError* error);

// Whether the service is on the session bus, and what the report says of it.
std::pair<bool, std::string> kwinScreenshotReadiness();

}  // namespace halvane::host
