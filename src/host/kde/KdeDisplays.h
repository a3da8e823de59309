#pragma once
// The window server of KDE Plasma on Wayland: the displays, modes, arrangement,
// rotation, scale and main display of KWin, through its output device and
// output management protocols (host/kde/KWinOutputs), and its screenshots
// through org.kde.KWin.ScreenShot2 on the session bus.
#include <memory>
#include <string>

#include "host/kde/KWinOutputs.h"
#include "host/linux/CompositorDisplays.h"
#include "os/Clock.h"

namespace halvane::host {

class KdeDisplays final : public CompositorDisplays {
public:
    // Reaches the compositor the first time a display is asked about: a
    // command that needs no display needs no compositor. One that cannot be
    // reached then ends the process with one line.
    static std::unique_ptr<KdeDisplays> whenNeeded(os::Clock& clock);
    // On other output devices (tests feed recorded events).
    static std::unique_ptr<KdeDisplays> on(std::unique_ptr<OutputManagement> outputs, os::Clock& clock);
    ~KdeDisplays() override;

    std::vector<os::ReadinessCheck> readiness(bool& reachable) override;
    std::variant<os::Image, std::string> capture(const os::CaptureRequest& request) override;
    // Every output into power saving through KWin's DPMS protocol, asleep
    // only when each reports Off.
    std::optional<os::DisplaySleep> sleepDisplays() override;
    // Its scaled modes are entries of each display's mode table.
    std::optional<std::string> overrideFilesUnused() override;

    struct State;

private:
    explicit KdeDisplays(std::unique_ptr<State> state);

    bool reach(std::string& error) override;
    CompositorState read() override;
    // Works out the whole configuration the changes ask for from the devices'
    // state now and sends it as one output configuration.
    CGError apply(const std::vector<CompositorChange>& changes) override;
    bool waitForChange(int milliseconds) override;
    CGError rotationSupported(os::DisplayID id, std::uint32_t transform) override;

    std::unique_ptr<State> state_;
};

}  // namespace halvane::host
