#pragma once
// ColorSync's colour management: the installed profiles, per-device profile
// information keyed by a display's UUID, and custom profile assignment.
#include <functional>
#include <optional>
#include <string>

#include "os/PropertyValue.h"
#include "os/WindowServer.h"

namespace halvane::os {

class ColorSync {
public:
    virtual ~ColorSync() = default;
    // Calls `visit` with each installed profile's information dictionary
    // (kColorSyncProfileClass, kColorSyncProfileURL, kColorSyncProfileDescription)
    // until it returns false.
    virtual void iterateInstalledProfiles(const std::function<bool(const PropertyDictionary&)>& visit) = 0;
    virtual std::optional<PropertyDictionary> copyDeviceInfo(const std::string& deviceClass,
                                                             const std::string& deviceUUID) = 0;
    // Absent profiles drop every custom assignment.
    virtual bool setCustomProfiles(const std::string& deviceClass, const std::string& deviceUUID,
                                   const std::optional<PropertyDictionary>& profiles) = 0;
    // The description of the profile at a file URL; absent when it cannot be opened or has none.
    virtual std::optional<std::string> profileDescription(const std::string& url) = 0;

    // The device information and the custom assignment of one display, whose
    // UUID is `deviceUUID`. Where devices are keyed by UUID alone these are
    // the calls above; a machine that finds a display's device from the
    // display itself answers for that display only, so two displays that
    // share a UUID (twins) never share a device.
    virtual std::optional<PropertyDictionary> copyDisplayDeviceInfo(DisplayID, const std::string& deviceClass,
                                                                    const std::string& deviceUUID) {
        return copyDeviceInfo(deviceClass, deviceUUID);
    }
    virtual bool setDisplayCustomProfiles(DisplayID, const std::string& deviceClass, const std::string& deviceUUID,
                                          const std::optional<PropertyDictionary>& profiles) {
        return setCustomProfiles(deviceClass, deviceUUID, profiles);
    }

    // Where the colour management service cannot be asked at all: one line
    // (in the run's language) saying why. Absent where it answers.
    virtual std::optional<std::string> unavailable() { return std::nullopt; }
    // Why the last assignment was refused, one line in the run's language;
    // absent when the service gave no reason.
    virtual std::optional<std::string> lastRefusal() { return std::nullopt; }
};

}  // namespace halvane::os
