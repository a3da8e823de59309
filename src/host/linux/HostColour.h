#pragma once
// The Linux machine's colour management: the desktop's colour service
// (colord, linux/ColourService.h) seen as the seam's ColorSync. Profiles are
// their ICC files' URLs; a display's device is found from the output that
// shows it, so twins (which share a UUID) never share a device; the device's
// profiles are its factory profiles, its first the default. The service's
// module is opened the first time colour is asked about.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/linux/ColourService.h"
#include "host/linux/DesktopDisplays.h"
#include "os/ColorSync.h"

namespace halvane::host {

class HostColour final : public os::ColorSync {
public:
    explicit HostColour(DesktopDisplays& displays) : displays_(displays) {}

    void iterateInstalledProfiles(const std::function<bool(const os::PropertyDictionary&)>& visit) override;
    std::optional<os::PropertyDictionary> copyDeviceInfo(const std::string& deviceClass,
                                                         const std::string& deviceUUID) override;
    bool setCustomProfiles(const std::string& deviceClass, const std::string& deviceUUID,
                           const std::optional<os::PropertyDictionary>& profiles) override;
    std::optional<std::string> profileDescription(const std::string& url) override;
    std::optional<os::PropertyDictionary> copyDisplayDeviceInfo(os::DisplayID display, const std::string& deviceClass,
                                                                const std::string& deviceUUID) override;
    bool setDisplayCustomProfiles(os::DisplayID display, const std::string& deviceClass, const std::string& deviceUUID,
                                  const std::optional<os::PropertyDictionary>& profiles) override;
    std::optional<std::string> unavailable() override;
    std::optional<std::string> lastRefusal() override { return refusal_; }

private:
    ColourService* service();
    std::optional<Output> outputOf(os::DisplayID display, std::vector<Output>& outputs);
    // The one display whose UUID is `uuid`; absent when none is or several are.
    std::optional<os::DisplayID> displayWithUUID(const std::string& uuid);
    bool refuse(std::string reason);

    DesktopDisplays& displays_;
    std::once_flag opened_;
    std::unique_ptr<ColourService> service_;
    std::string openError_;
    std::optional<std::string> refusal_;
};

}  // namespace halvane::host
