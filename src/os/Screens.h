#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/PropertyValue.h"

namespace halvane::os {

// One entry of the application's screen list. A display may have no screen
// object (a closed lid, a mirrored display).
struct Screen {
    // The device description, which holds "NSScreenNumber" among others.
    PropertyDictionary deviceDescription;
    std::string localizedName;
    double backingScaleFactor = 1.0;
    double maximumRefreshInterval = 0, minimumRefreshInterval = 0;
    double maximumExtendedDynamicRangeColorComponentValue = 1.0;
    double maximumPotentialExtendedDynamicRangeColorComponentValue = 1.0;
    // 0 when the screen gives none.
    double maximumReferenceExtendedDynamicRangeColorComponentValue = 0;
    // The localized name of the screen's colour space, when it has one.
    std::optional<std::string> colorSpaceLocalizedName;
};

class Screens {
public:
    virtual ~Screens() = default;
    virtual std::vector<Screen> screens() = 0;
};

}  // namespace halvane::os
