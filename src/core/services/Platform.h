#pragma once
// Whether this machine offers everything the engines lean on: the OS release,
// the processor, every private entry point by name, and the private mode
// table's record layout. Each missing piece names the feature that degrades.
#include <string>
#include <vector>

#include "os/System.h"

namespace halvane::Platform {

inline constexpr int minimumMajor = 26;

os::OSVersion osVersion();
std::string osVersionString();
// "kern.osversion", or "?".
std::string buildVersion();
bool isAppleSilicon();
// "machdep.cpu.brand_string", or "?".
std::string chipName();
bool isSupportedOS();

struct Check {
    std::string name;
    bool ok = false;
    std::string detail;
    friend bool operator==(const Check&, const Check&) = default;
};

// Always 16 checks, in a fixed order; loads the private libraries so that the
// search by name can see them, and changes nothing else. A machine that
// reports on itself (a Linux desktop) gives its own checks instead, followed
// by one for each external monitor's DDC/CI answer.
std::vector<Check> compatibilityReport();

}  // namespace halvane::Platform
