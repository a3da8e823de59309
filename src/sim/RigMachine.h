#pragma once
// The simulated machine: every platform service of the seam, answered from a
// rig file whose state persists between runs.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "os/Machine.h"
#include "os/PrivateServices.h"
#include "sim/RigFile.h"

struct HVDisplayConfiguration;

namespace halvane::sim {

class RigMachine final : public os::Machine, public os::PrivateServices {
public:
    // `libraryDir` holds the entry-point libraries; empty means the "sim" folder
    // beside the running program.
    // `clock` replaces the machine's real clock when given (tests).
    explicit RigMachine(RigFile rig, std::filesystem::path libraryDir = {}, os::Clock* clock = nullptr);
    ~RigMachine() override;

    RigFile& rig() { return rig_; }
    // Registry references and AV services not yet released.
    int outstandingIOReferences() const;
    int openAVServices() const;

    os::Clock& clock() override { return *clock_; }
    os::System& system() override;
    os::UnifiedLog& unifiedLog() override { return unifiedLog_; }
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
    // "system.linuxDDC": DDC/CI as on the Linux machines (tests, benchmarks).
    bool adaptiveDDC() override;

    // Private entry points.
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
    RigFile rig_;
    os::SystemClock systemClock_;
    os::Clock* clock_;
    os::SyslogUnifiedLog unifiedLog_;
    std::unique_ptr<Services> services_;
};

// Converts rig JSON to the platform's property values (objects become
// dictionaries, whole numbers integers).
os::PropertyValue toPropertyValue(const Json& json);

}  // namespace halvane::sim
