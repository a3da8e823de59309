#pragma once
// The window server of GNOME on Wayland: the displays, modes, arrangement,
// rotation and scale of the compositor, through its display configuration
// service (org.gnome.Mutter.DisplayConfig) on the session bus.
#include <memory>
#include <string>

#include "host/gnome/DisplayConfigService.h"
#include "host/linux/CompositorDisplays.h"
#include "os/Clock.h"

namespace halvane::host {

class GnomeDisplays final : public CompositorDisplays {
public:
    // Reaches the service the first time a display is asked about: a command
    // that needs no display needs no compositor. A service that cannot be
    // reached then ends the process with one line.
    static std::unique_ptr<GnomeDisplays> whenNeeded(os::Clock& clock);
    // On another service (tests serve a recorded state).
    static std::unique_ptr<GnomeDisplays> on(std::unique_ptr<DisplayConfigService> service, os::Clock& clock);
    ~GnomeDisplays() override;

    std::vector<os::ReadinessCheck> readiness(bool& reachable) override;
    std::variant<os::Image, std::string> capture(const os::CaptureRequest& request) override;
    // Through the service's power saving (PowerSaveMode off).
    std::optional<os::DisplaySleep> sleepDisplays() override;
    // Its scaled modes are entries of each display's mode table.
    std::optional<std::string> overrideFilesUnused() override;

    struct State;

private:
    explicit GnomeDisplays(std::unique_ptr<State> state);

    bool reach(std::string& error) override;
    CompositorState read() override;
    CGError apply(const std::vector<CompositorChange>& changes) override;
    bool waitForChange(int milliseconds) override;
    CGError rotationSupported(os::DisplayID id, std::uint32_t transform) override;

    // Sends the configuration the changes ask for (with `verifyOnly`, only
    // asks whether the compositor would take it).
    CGError commit(const std::vector<CompositorChange>& changes, bool verifyOnly = false);
    CGError commitOnce(const std::vector<CompositorChange>& changes, bool verifyOnly, bool ignorePlaces, bool& stale,
                       bool& usedPlace);

    std::unique_ptr<State> state_;
};

}  // namespace halvane::host
