/*
 * Builds the compatibility report and the OS release, build and processor facts it quotes.
 * compatibilityReport first asks the machine for its own readiness. When there is one, those
 * checks are copied and a DDC/CI check is added for each external monitor that can carry DDC.
 * Otherwise the private libraries are loaded so the name search can see their symbols, and the
 * checks follow in a fixed order: OS release, processor, one per entry point, then the mode table
 * layout. Each check pairs a pass flag with a detail that names the feature lost when it fails.
 */
#include "core/services/Platform.h"

#include <array>
#include <string_view>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/modes/CGSModeTable.h"
#include "core/services/Dyn.h"
#include "os/Machine.h"
#include "os/WindowServer.h"

namespace halvane::Platform {
namespace {

// One private symbol looked up by name, with the feature that degrades when it is absent; several
// symbols share one feature.
struct EntryPoint {
    const char* name;
    std::string_view feature;
};

// These 13 entries plus the OS, processor and mode-table checks make the 16 checks this report
// gives on the fixed path.
constexpr std::array<EntryPoint, 13> kEntryPoints{{
    {"CGSGetNumberOfDisplayModes", "HiDPI mode list"},
    {"CGSGetDisplayModeDescriptionOfLength", "HiDPI mode list"},
    {"CGSGetCurrentDisplayMode", "current mode"},
    {"CGSConfigureDisplayMode", "resolution switching"},
    {"CGSConfigureDisplayEnabled", "per-display sleep"},
    {"SLSSetDisplayRotation", "rotation"},
    {"DisplayServicesGetBrightness", "built-in / Apple display brightness"},
    {"DisplayServicesSetBrightness", "built-in / Apple display brightness"},
    {"DisplayServicesCanChangeBrightness", "brightness capability probe"},
    {"CoreDisplay_DisplayCreateInfoDictionary", "display identity"},
    {"IOAVServiceCreateWithService", "DDC/CI"},
    {"IOAVServiceWriteI2C", "DDC/CI"},
    {"IOAVServiceReadI2C", "DDC/CI"},
}};

// Loaded before the symbol search in compatibilityReport, so that symbols exported by these
// frameworks are visible to Dyn::has.
constexpr std::array<const char*, 3> kPrivateLibraries{
    "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices",
    "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight",
    "/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay",
};

// A missing sysctl value shows as "?" so the detail is never left empty.
std::string orUnknown(std::optional<std::string> value) { return value ? *value : "?"; }

// The main display of the online list; the first display when none says it is.
os::DisplayID mainDisplay() {
    auto& server = os::machine().windowServer();
    // Up to 32 displays are asked for; a failed query counts as no displays, which makes the
    // result 0.
    auto online = server.onlineDisplayList(32).value_or(std::vector<os::DisplayID>{});
    for (auto id : online)
        if (server.isMain(id) != 0) return id;
    return online.empty() ? 0 : online.front();
}

// Starts as a failure, so only the ok case passes; the other two cases only set a detail that
// explains the fallback.
Check modeTableCheck() {
    Check check{"CGS mode table", false, {}};
    auto status = CGSModeTable::layoutStatus(mainDisplay());
    switch (status.kind) {
        case CGSModeTable::LayoutStatus::Kind::ok:
            check.ok = true;
            check.detail = "212-byte layout confirmed; the window server lists " + std::to_string(status.modeCount) +
                           " modes for the main display";
            break;
        case CGSModeTable::LayoutStatus::Kind::unavailable:
            check.detail = "the window server refused the private mode table";
            break;
        case CGSModeTable::LayoutStatus::Kind::unexpectedLength:
            check.detail = "struct length reads back as " + std::to_string(status.selfLength) +
                           ", expected 212 — falling back to the public mode list (no forced HiDPI)";
            break;
    }
    return check;
}

}  // namespace

os::OSVersion osVersion() { return os::machine().system().operatingSystemVersion(); }

std::string osVersionString() {
    auto v = osVersion();
    // Joined as major.minor.patch, e.g. 26.1.0.
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string buildVersion() { return orUnknown(os::machine().system().sysctlString("kern.osversion")); }

bool isAppleSilicon() { return os::machine().system().sysctlInt32("hw.optional.arm64") == 1; }

std::string chipName() { return orUnknown(os::machine().system().sysctlString("machdep.cpu.brand_string")); }

// The same floor as the report's OS check: 25.x fails, 26.0 and later pass.
bool isSupportedOS() { return osVersion().major >= minimumMajor; }

namespace {

// A machine that reports on itself: its own checks, then whether each
// external monitor answers over DDC/CI.
std::vector<Check> machineReport(const os::Readiness& readiness) {
    std::vector<Check> checks;
    for (const auto& check : readiness.checks) checks.push_back({check.name, check.ok, check.detail});
    // When displays cannot be reached, the DDC/CI probes are skipped and only the machine's own
    // checks remain.
    if (!readiness.displaysReachable) return checks;
    for (const auto& display : DisplayRegistry::shared().onlineDisplays()) {
        // Built-in displays and connections that cannot carry DDC get no check, so the count of
        // checks depends on the attached monitors.
        if (display.isBuiltin || !display.connection.canCarryDDC()) continue;
        bool answers = DDCRegistry::shared().isResponsive(display);
        checks.push_back({"DDC/CI " + display.name, answers,
                          answers ? "the monitor answers" : "no answer: DDC/CI off in the monitor's menu, or no bus reaches it"});
    }
    return checks;
}

}  // namespace

std::vector<Check> compatibilityReport() {
    // A machine with its own readiness returns early: no libraries are loaded and none of the
    // fixed checks are made.
    if (auto own = os::machine().readiness()) return machineReport(*own);
    // The load results are not used here; each symbol's presence is judged by Dyn::has below.
    for (const char* library : kPrivateLibraries) Dyn::load(library);

    std::vector<Check> checks;
    // Room for the entry points plus the OS, processor and mode-table checks.
    checks.reserve(kEntryPoints.size() + 3);
    bool supported = osVersion().major >= minimumMajor;
    checks.push_back({"macOS", supported,
                      supported ? osVersionString() + " (" + buildVersion() + ")"
                                : osVersionString() + " — below the supported floor of " +
                                      std::to_string(minimumMajor) + ".0"});
    bool arm = isAppleSilicon();
    // The chip name is shown either way; on failure it also carries the reason.
    checks.push_back({"Apple Silicon", arm, arm ? chipName() : chipName() + " — Intel is not supported"});
    for (const auto& entry : kEntryPoints) {
        bool found = Dyn::has(entry.name);
        std::string feature(entry.feature);
        // e.g. a missing IOAVServiceReadI2C gives the detail "missing — DDC/CI unavailable".
        checks.push_back({entry.name, found, found ? feature : "missing — " + feature + " unavailable"});
    }
    // The mode table check comes last, after the libraries above have been loaded.
    checks.push_back(modeTableCheck());
    return checks;
}

}  // namespace halvane::Platform
