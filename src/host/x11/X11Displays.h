#pragma once
// The window server of an X11 desktop: the displays, modes, arrangement,
// rotation, gamma and pixels of the X server named by DISPLAY, through RandR
// and the core protocol over XCB.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/linux/DesktopDisplays.h"
#include "os/Clock.h"

namespace halvane::host {

class X11Displays final : public DesktopDisplays {
public:
    // Connects to the X server named by DISPLAY; null, with a one-line reason in
    // `error`, when there is none or it does not answer.
    static std::unique_ptr<X11Displays> connect(os::Clock& clock, std::string& error);
    // Connects the first time a display is asked about: a command that needs
    // no display needs no server. A server that cannot be reached then ends the
    // process with one line naming DISPLAY.
    static std::unique_ptr<X11Displays> whenNeeded(os::Clock& clock);
    // Connects now if not yet connected; false, with the reason, when the
    // server cannot be reached.
    bool tryConnect(std::string& error);
    // The compatibility report's lines for the display server: the server with
    // its RandR version, and the gamma ramps software dimming needs. False in
    // `reachable` when the server cannot be reached (and the displays not
    // asked about).
    std::vector<os::ReadinessCheck> readiness(bool& reachable) override;
    ~X11Displays() override;

    // Waits for `duration` while watching the connection: a server that goes
    // away ends the process at once with the lost-connection line, instead of
    // at the next request after the wait.
    void waitWatchingServer(std::chrono::nanoseconds duration) override;

    // Where a display's EDID comes from when its output has no "EDID" property.
    void setEDIDFallback(std::function<std::optional<os::Bytes>(const Output&)> fallback) override;

    std::vector<Output> outputs() override;

    // WindowServer
    std::optional<std::vector<os::DisplayID>> onlineDisplayList(std::uint32_t max) override;
    std::optional<std::vector<os::DisplayID>> activeDisplayList(std::uint32_t max) override;
    os::DisplayID mainDisplayID() override;
    std::int32_t isBuiltin(os::DisplayID) override;
    std::int32_t isMain(os::DisplayID) override;
    std::int32_t isAsleep(os::DisplayID) override;
    std::uint32_t vendorNumber(os::DisplayID) override;
    std::uint32_t modelNumber(os::DisplayID) override;
    std::uint32_t serialNumber(os::DisplayID) override;
    std::uint32_t unitNumber(os::DisplayID) override;
    os::Rect bounds(os::DisplayID) override;
    double rotation(os::DisplayID) override;
    os::DisplayID mirrorsDisplay(os::DisplayID) override;
    std::string connectorName(os::DisplayID) override;
    std::vector<os::PublicModeRef> allModes(os::DisplayID) override;
    os::PublicModeRef currentMode(os::DisplayID) override;
    CGError beginConfiguration(CGDisplayConfigRef* config) override;
    CGError configureMode(CGDisplayConfigRef config, os::DisplayID, const os::PublicMode& mode) override;
    CGError configureOrigin(CGDisplayConfigRef config, os::DisplayID, std::int32_t x, std::int32_t y) override;
    CGError configureMirror(CGDisplayConfigRef config, os::DisplayID, os::DisplayID master) override;
    CGError completeConfiguration(CGDisplayConfigRef config, std::uint32_t option) override;
    CGError cancelConfiguration(CGDisplayConfigRef config) override;
    std::optional<std::string> displayUUID(os::DisplayID) override;
    std::optional<std::string> colorSpaceName(os::DisplayID) override;
    std::optional<os::TransferFormula> transferFormula(os::DisplayID) override;
    CGError setTransferFormula(os::DisplayID, const os::TransferFormula&) override;
    // Each CRTC keeps its gamma ramp until a client sets another.
    bool transferFormulaOutlivesProcess() override { return true; }
    void restoreColorSyncSettings() override;
    // Through the DPMS extension (its client library opened only here).
    std::optional<os::DisplaySleep> sleepDisplays() override;
    std::optional<std::string> overrideFilesUnused() override;
    void registerReconfigurationCallback(ReconfigurationCallback callback) override;

    // Screens
    std::vector<os::Screen> screens() override;

    // ScreenCapture
    bool preflightAccess() override;
    bool requestAccess() override;
    std::variant<std::vector<os::ShareableDisplay>, std::string> shareableDisplays() override;
    std::variant<os::Image, std::string> capture(const os::CaptureRequest& request) override;

    // The private entry points the window server answers.
    CGError modeCount(CGDirectDisplayID, std::int32_t*) override;
    CGError modeDescription(CGDirectDisplayID, std::int32_t index, void* record, std::int32_t length) override;
    CGError currentModeNumber(CGDirectDisplayID, std::int32_t*) override;
    CGError configurePrivateMode(CGDisplayConfigRef, CGDirectDisplayID, std::int32_t) override;
    CGError configureEnabled(CGDisplayConfigRef, CGDirectDisplayID, bool) override;
    CGError setRotation(CGDirectDisplayID, std::int32_t) override;
    HVDictionaryRef createInfoDictionary(CGDirectDisplayID) override;

    struct State;

private:
    explicit X11Displays(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvane::host
