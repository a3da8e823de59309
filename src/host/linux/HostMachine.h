#pragma once
// The real Linux machine the tool runs on: the desktop's display server for the
// window server (X11, GNOME's compositor or KWin on Wayland), DDC/CI over
// i2c-dev and the backlight for the hardware, PulseAudio for sound. Chosen with
// HALVANE_MACHINE=x11, gnome or kde.
#include <memory>
#include <string>

#include "os/Machine.h"
#include "os/PrivateServices.h"

namespace halvane::host {

class HostMachine final : public os::Machine, public os::PrivateServices {
public:
    // The machine on `desktop` ("x11", "gnome" or "kde"); null, with a one-line
    // reason in `error`, when it cannot be made. The display server itself is
    // reached when a command first asks about a display.
    static std::unique_ptr<HostMachine> open(const std::string& desktop, std::string& error);
    ~HostMachine() override;

    os::Clock& clock() override;
    os::System& system() override;
    os::UnifiedLog& unifiedLog() override;
    os::UserDefaults* defaultsSuite(const std::string& suiteName) override;
    os::UserDefaults& standardDefaults() override;
    os::Loader& loader() override;
    os::WindowServer& windowServer() override;
    os::Screens& screens() override;
    os::IORegistry& ioRegistry() override;
    os::Audio& audio() override;
    os::ColorSync& colorSync() override;
    os::ScreenCapture& screenCapture() override;
    os::Workspace& workspace() override;
    // The X server, i2c-dev and the buses, the backlight, the sound server and
    // the gamma ramps.
    std::optional<os::Readiness> readiness() override;
    bool adaptiveDDC() override { return true; }

    bool canChangeBrightness(CGDirectDisplayID) override;
    CGError getBrightness(CGDirectDisplayID, float*) override;
    CGError setBrightness(CGDirectDisplayID, float) override;
    CGError modeCount(CGDirectDisplayID, std::int32_t*) override;
    CGError modeDescription(CGDirectDisplayID, std::int32_t index, void* record, std::int32_t length) override;
    CGError currentModeNumber(CGDirectDisplayID, std::int32_t*) override;
    CGError configureMode(CGDisplayConfigRef, CGDirectDisplayID, std::int32_t) override;
    CGError configureEnabled(CGDisplayConfigRef, CGDirectDisplayID, bool) override;
    CGError setRotation(CGDirectDisplayID, std::int32_t) override;
    HVDictionaryRef createInfoDictionary(CGDirectDisplayID) override;
    IOAVServiceRef createAVService(io_service_t) override;
    kern_return_t writeI2C(IOAVServiceRef, std::uint32_t chip, std::uint32_t dataAddress, const void*,
                           std::uint32_t length) override;
    kern_return_t readI2C(IOAVServiceRef, std::uint32_t chip, std::uint32_t offset, void*,
                          std::uint32_t length) override;
    CGError serviceForDisplay(CGDirectDisplayID, io_service_t*) override;
    io_service_t displayIOServicePort(CGDirectDisplayID) override;
    kern_return_t requestProbe(io_service_t, std::uint32_t options) override;

    struct Services;

private:
    explicit HostMachine(std::unique_ptr<Services> services);
    std::unique_ptr<Services> services_;
};

}  // namespace halvane::host

// The machine's entry from the program, which opens this library only when
// HALVANE_MACHINE asks for it (or the session's desktop does): the machine on
// `desktop` ("x11", "gnome" or "kde"), or null with a one-line reason (NUL-terminated,
// cut to `capacity`) in `error`.
extern "C" halvane::os::Machine* halvane_host_machine_open(const char* desktop, char* error, std::size_t capacity);
// Whether the session bus has GNOME's display configuration service, for the
// program's choice of machine when none is named.
extern "C" bool halvane_host_gnome_session();
// Whether the Wayland compositor at WAYLAND_DISPLAY announces KWin's output
// device and output management globals, for the same choice.
extern "C" bool halvane_host_kde_session();
