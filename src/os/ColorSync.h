#pragma once
// ColorSync's colour management: the installed profiles, per-device profile
// information keyed by a display's UUID, and custom profile assignment.
#include <functional>
#include <optional>
#include <string>

#include "os/PropertyValue.h"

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
};

}  // namespace halvane::os
