#pragma once
// The rig's services, grouped by the part of the machine they simulate.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "os/Machine.h"
#include "sim/DDCMonitor.h"
#include "sim/RigFile.h"

struct HVAVService;

namespace halvane::sim {

// Whether a display of the rig is online now: listed online, or reattached
// with a delay that has run out (`onlineAt`, milliseconds since the Unix epoch
// on the machine's clock).
bool isOnline(const Json& display, os::Clock& clock);
// The display's UUID: its `uuid` member, or one made from its identity.
std::string displayUUIDOf(const Json& display);

// The window server, the screen list, the private mode table, rotation,
// brightness and CoreDisplay facts of the rig's displays.
class RigDisplays final : public os::WindowServer, public os::Screens {
public:
    RigDisplays(RigFile& rig, os::Clock& clock);
    ~RigDisplays() override;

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
    void restoreColorSyncSettings() override;
    void registerReconfigurationCallback(ReconfigurationCallback callback) override;

    std::vector<os::Screen> screens() override;

    bool canChangeBrightness(CGDirectDisplayID);
    CGError getBrightness(CGDirectDisplayID, float*);
    CGError setBrightness(CGDirectDisplayID, float);
    CGError modeCount(CGDirectDisplayID, std::int32_t*);
    CGError modeDescription(CGDirectDisplayID, std::int32_t index, void* record, std::int32_t length);
    CGError currentModeNumber(CGDirectDisplayID, std::int32_t*);
    CGError configurePrivateMode(CGDisplayConfigRef, CGDirectDisplayID, std::int32_t);
    CGError configureEnabled(CGDisplayConfigRef, CGDirectDisplayID, bool);
    CGError setRotation(CGDirectDisplayID, std::int32_t);
    HVDictionaryRef createInfoDictionary(CGDirectDisplayID);

private:
    const Json* display(os::DisplayID id) const;
    std::optional<std::size_t> displayIndex(os::DisplayID id) const;
    CGError stage(CGDisplayConfigRef config, os::DisplayID id, Json change);
    // Turns every display whose accepted rotation is due to its new angle.
    void showDueRotations();
    void applyEnabled(Json& doc, Json& display, bool enabled, std::vector<os::DisplayID>& changed);

    RigFile& rig_;
    os::Clock& clock_;
    // Where each display sits in the rig's list, as last seen. Every use checks
    // the entry against the rig, so a rig that changed only costs a new scan.
    mutable std::mutex indexMutex_;
    mutable std::unordered_map<os::DisplayID, std::size_t> indexes_;
    std::mutex mutex_;
    std::map<HVDisplayConfiguration*, std::unique_ptr<HVDisplayConfiguration>> open_;
    int nextConfiguration_ = 1;
    std::vector<ReconfigurationCallback> callbacks_;
    // Transfer curves set by this process: like the window server's, they end with it.
    std::map<os::DisplayID, os::TransferFormula> transfers_;
    // Each display's `transferDrops` as this process last saw it; a change
    // drops the curve set above. Called with mutex_ held.
    std::map<os::DisplayID, std::int64_t> dropsSeen_;
    void noteDrops(os::DisplayID id, const Json& display);
};

// The IOKit registry, the I2C links to simulated monitors and framebuffer probes.
class RigIO final : public os::IORegistry {
public:
    RigIO(RigFile& rig, os::Clock& clock);
    ~RigIO() override;

    std::optional<std::vector<io_service_t>> matchingServices(std::string_view className) override;
    std::optional<os::PropertyValue> property(io_service_t service, std::string_view key) override;
    io_service_t entryFromPath(std::string_view path) override;
    void retain(io_service_t service) override;
    void release(io_service_t service) override;
    void releaseAVService(IOAVServiceRef service) override;

    IOAVServiceRef createAVService(io_service_t);
    kern_return_t writeI2C(IOAVServiceRef, std::uint32_t chip, std::uint32_t dataAddress, const void*, std::uint32_t);
    kern_return_t readI2C(IOAVServiceRef, std::uint32_t chip, std::uint32_t offset, void*, std::uint32_t);
    CGError serviceForDisplay(CGDirectDisplayID, io_service_t*);
    io_service_t displayIOServicePort(CGDirectDisplayID);
    kern_return_t requestProbe(io_service_t, std::uint32_t options);

    // Registry references handed out and not yet released, and AV services
    // still open (tests check that nothing leaks).
    int outstandingReferences() const;
    int openAVServices() const;

private:
    const Json* monitor(std::size_t index) const;
    const Json* framebufferOf(CGDirectDisplayID display, std::size_t* index = nullptr) const;
    // The monitor behind link `index`, kept for the process like a monitor's own
    // state between power cycles. Called with the mutex held.
    DDCMonitor& monitorOnLink(std::size_t index);

    RigFile& rig_;
    os::Clock& clock_;
    mutable std::mutex mutex_;
    std::map<io_service_t, int> references_;
    std::map<HVAVService*, std::unique_ptr<HVAVService>> avServices_;
    std::map<std::size_t, DDCMonitor> monitors_;
};

// CoreAudio: the system object and the rig's audio devices, their properties
// (levels persisted in the rig) and property listeners.
class RigAudio final : public os::Audio {
public:
    explicit RigAudio(RigFile& rig) : rig_(rig) {}

    bool hasProperty(os::AudioObjectID, const os::AudioPropertyAddress&) override;
    os::OSStatus propertyDataSize(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t& size) override;
    os::OSStatus propertyData(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t& size,
                              void* data) override;
    os::OSStatus setPropertyData(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t size,
                                 const void* data) override;
    os::OSStatus addPropertyListener(os::AudioObjectID, const os::AudioPropertyAddress&,
                                     std::function<void()> listener) override;

private:
    // A property's bytes as a read gives them, or the status a read returns.
    struct Value {
        os::OSStatus status = os::kAudioHardwareNoError;
        std::vector<std::uint8_t> bytes;
    };
    struct Listener {
        os::AudioObjectID object;
        os::AudioPropertyAddress address;
        std::function<void()> block;
    };
    Value value(os::AudioObjectID, const os::AudioPropertyAddress&) const;
    os::OSStatus write(os::AudioObjectID, const os::AudioPropertyAddress&, std::uint32_t value);
    void notify(os::AudioObjectID, const os::AudioPropertyAddress&);

    RigFile& rig_;
    std::mutex mutex_;
    std::vector<Listener> listeners_;
};

// Colour, capture and the desktop.
class RigPeripherals final : public os::ColorSync, public os::ScreenCapture, public os::Workspace {
public:
    RigPeripherals(RigFile& rig, os::Clock& clock) : rig_(rig), clock_(clock) {}

    void iterateInstalledProfiles(const std::function<bool(const os::PropertyDictionary&)>& visit) override;
    std::optional<os::PropertyDictionary> copyDeviceInfo(const std::string& deviceClass,
                                                         const std::string& deviceUUID) override;
    bool setCustomProfiles(const std::string& deviceClass, const std::string& deviceUUID,
                           const std::optional<os::PropertyDictionary>& profiles) override;
    std::optional<std::string> profileDescription(const std::string& url) override;

    bool preflightAccess() override;
    bool requestAccess() override;
    std::variant<std::vector<os::ShareableDisplay>, std::string> shareableDisplays() override;
    std::variant<os::Image, std::string> capture(const os::CaptureRequest& request) override;

    bool openURL(const std::string& url) override;
    bool setPasteboard(const std::string& type, const os::Bytes& data) override;
    void postNotification(const std::string& name) override;
    bool launch(const std::string& executable, const std::vector<std::string>& arguments) override;
    std::optional<os::ProcessResult> run(const std::string& executable,
                                         const std::vector<std::string>& arguments) override;
    std::optional<os::HTTPResponse> send(const std::string& method, const std::string& url,
                                         const std::map<std::string, std::string>& headers, const std::string& body,
                                         double timeoutSeconds) override;

private:
    // The machine's own tools that do something to the rig when started.
    bool standIn(const std::string& executable, const std::vector<std::string>& arguments);
    static constexpr const char* kDisplayDeviceClass = "mntr";
    std::optional<std::size_t> colorDevice(const std::string& deviceClass, const std::string& deviceUUID) const;

    RigFile& rig_;
    os::Clock& clock_;
};

}  // namespace halvane::sim
