#pragma once
// The part of the Linux machine that a desktop's display server provides: the
// window server, the screen list and screen capture, the outputs the hardware
// is found from, the private entry points of the mode tables, and its lines of
// the readiness report. Each desktop (x11/, gnome/) implements it; the rest of
// the machine (linux/) is the same on all of them.
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "host/linux/Outputs.h"
#include "os/Machine.h"
#include "os/ScreenCapture.h"
#include "os/Screens.h"
#include "os/WindowServer.h"

namespace halvane::host {

class DesktopDisplays : public os::WindowServer, public os::Screens, public os::ScreenCapture, public OutputList {
public:
    // The compatibility report's lines for the display server; false in
    // `reachable` when it cannot be reached (and the displays not asked about).
    virtual std::vector<os::ReadinessCheck> readiness(bool& reachable) = 0;
    // Waits for `duration` while watching the display server: one that goes
    // away ends the process at once with one line, instead of at the next
    // request after the wait.
    virtual void waitWatchingServer(std::chrono::nanoseconds duration) = 0;
    // Every desktop puts its displays to sleep through its own power saving,
    // or says why it cannot: no other platform's tool is started.
    std::optional<os::DisplaySleep> sleepDisplays() override = 0;
    // No Linux desktop reads the override files: each says what it offers.
    std::optional<std::string> overrideFilesUnused() override = 0;
    // Where a display's EDID comes from when the display server gives none.
    virtual void setEDIDFallback(std::function<std::optional<os::Bytes>(const Output&)> fallback) = 0;

    // The private entry points the window server answers.
    virtual CGError modeCount(CGDirectDisplayID, std::int32_t*) = 0;
    virtual CGError modeDescription(CGDirectDisplayID, std::int32_t index, void* record, std::int32_t length) = 0;
    virtual CGError currentModeNumber(CGDirectDisplayID, std::int32_t*) = 0;
    virtual CGError configurePrivateMode(CGDisplayConfigRef, CGDirectDisplayID, std::int32_t) = 0;
    virtual CGError configureEnabled(CGDisplayConfigRef, CGDirectDisplayID, bool) = 0;
    virtual CGError setRotation(CGDirectDisplayID, std::int32_t) = 0;
    virtual HVDictionaryRef createInfoDictionary(CGDirectDisplayID) = 0;
};

}  // namespace halvane::host
