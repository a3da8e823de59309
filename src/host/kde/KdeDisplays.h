#pragma once
// The window server of KDE Plasma on Wayland: the displays, modes, arrangement,
// rotation, scale and main display of KWin, through its output device and
// output management protocols (host/kde/KWinOutputs), and its screenshots
// through org.kde.KWin.ScreenShot2 on the session bus.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/kde/KWinOutputs.h"
#include "host/linux/DesktopDisplays.h"
#include "os/Clock.h"

namespace halvane::host {

class KdeDisplays final : public DesktopDisplays {
public:
    // Reaches the compositor the first time a display is asked about: a
    // command that needs no display needs no compositor. One that cannot be
    // reached then ends the process with one line.
    static std::unique_ptr<KdeDisplays> whenNeeded(os::Clock& clock);
    // On other output devices (tests feed recorded events).
    static std::unique_ptr<KdeDisplays> on(std::unique_ptr<OutputManagement> outputs, os::Clock& clock);
    ~KdeDisplays() override;

    // Each configuration sent, and each refusal, as one text line.
    void setTrace(std::function<void(const std::string&)> trace);

    std::vector<os::ReadinessCheck> readiness(bool& reachable) override;
    void waitWatchingServer(std::chrono::nanoseconds duration) override;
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
    // The compositor offers clients no gamma ramps.
    std::optional<os::TransferFormula> transferFormula(os::DisplayID) override;
    CGError setTransferFormula(os::DisplayID, const os::TransferFormula&) override;
    void restoreColorSyncSettings() override;
    void registerReconfigurationCallback(ReconfigurationCallback callback) override;

    // Screens
    std::vector<os::Screen> screens() override;

    // ScreenCapture
    bool preflightAccess() override;
    bool requestAccess() override;
    std::variant<std::vector<os::ShareableDisplay>, std::string> shareableDisplays() override;
    std::variant<os::Image, std::string> capture(const os::CaptureRequest& request) override;

    CGError modeCount(CGDirectDisplayID, std::int32_t*) override;
    CGError modeDescription(CGDirectDisplayID, std::int32_t index, void* record, std::int32_t length) override;
    CGError currentModeNumber(CGDirectDisplayID, std::int32_t*) override;
    CGError configurePrivateMode(CGDisplayConfigRef, CGDirectDisplayID, std::int32_t) override;
    CGError configureEnabled(CGDisplayConfigRef, CGDirectDisplayID, bool) override;
    CGError setRotation(CGDirectDisplayID, std::int32_t) override;
    HVDictionaryRef createInfoDictionary(CGDirectDisplayID) override;

    struct State;

private:
    explicit KdeDisplays(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvane::host
