#pragma once
// The hardware around the outputs of a Linux machine: each output's DDC/CI
// bus over i2c-dev, found through the DRM connectors in sysfs and served as the
// output's AV service; the backlight of a built-in panel as the system
// brightness; and the connectors' EDID files.
#include <filesystem>
#include <memory>
#include <optional>

#include "host/linux/Outputs.h"
#include "os/Clock.h"
#include "os/IORegistry.h"
#include "os/Machine.h"

namespace halvane::host {

class LinuxIO final : public os::IORegistry {
public:
    LinuxIO(OutputList& outputs, os::Clock& clock);
    // With sysfs and /dev under `root` instead of "/".
    LinuxIO(OutputList& outputs, os::Clock& clock, const std::filesystem::path& root);
    ~LinuxIO() override;

    // IORegistry
    std::optional<std::vector<io_service_t>> matchingServices(std::string_view className) override;
    std::optional<os::PropertyValue> property(io_service_t service, std::string_view key) override;
    io_service_t entryFromPath(std::string_view path) override;
    void retain(io_service_t service) override;
    void release(io_service_t service) override;
    void releaseAVService(IOAVServiceRef service) override;
    // A lock file per bus in the user's runtime folder, which also holds when
    // the bus's last request was written and the sender's margin.
    os::AVLinkTurn holdAVLink(IOAVServiceRef service, std::chrono::milliseconds patience) override;

    // The private entry points of the I2C AV services and the framebuffers.
    IOAVServiceRef createAVService(io_service_t);
    kern_return_t writeI2C(IOAVServiceRef, std::uint32_t chip, std::uint32_t dataAddress, const void*,
                           std::uint32_t length);
    kern_return_t readI2C(IOAVServiceRef, std::uint32_t chip, std::uint32_t offset, void*, std::uint32_t length);
    CGError serviceForDisplay(CGDirectDisplayID, io_service_t*);
    io_service_t displayIOServicePort(CGDirectDisplayID);
    kern_return_t requestProbe(io_service_t, std::uint32_t options);

    // The system brightness of a built-in panel, from its backlight device.
    bool canChangeBrightness(CGDirectDisplayID);
    CGError getBrightness(CGDirectDisplayID, float*);
    CGError setBrightness(CGDirectDisplayID, float);

    // What the compatibility report says of the hardware: the i2c-dev module,
    // this user's access to the buses, and (when the outputs can be listed)
    // the built-in panel's backlight.
    std::vector<os::ReadinessCheck> readiness(bool outputsReachable);

    // The EDID in the connector's sysfs "edid" file, for an output whose X
    // server gives none.
    std::optional<os::Bytes> connectorEDID(const Output& output);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A bus lock file's text, "<ns> <us>\n" (the margin may be missing); what
// does not parse is absent or zero.
os::AVLinkRecord parseBusRecord(std::string_view text);

}  // namespace halvane::host
