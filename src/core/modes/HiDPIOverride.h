#pragma once
// Display override files that turn on scaled (HiDPI) resolutions for a monitor
// the system offers none: what to put in the file, where it goes, and
// installing or removing it with administrator rights. The file takes effect
// after a restart.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/displays/DisplayModel.h"
#include "os/PropertyValue.h"

namespace halvane::HiDPIOverride {

using Size = std::pair<double, double>;  // width, height

struct Plan {
    std::string displayName;
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    std::vector<Size> logicalSizes;  // points
    os::Bytes plist;                 // the complete override file
    std::string installPath;

    // installPath without its last component.
    std::string directory() const;
};

struct InstallResult {
    enum class Kind { failed, installed, cancelled };
    Kind kind = Kind::failed;
    std::string message;  // why, when failed

    static InstallResult failed(std::string why) { return {Kind::failed, std::move(why)}; }
    static InstallResult installed() { return {Kind::installed, {}}; }
    static InstallResult cancelled() { return {Kind::cancelled, {}}; }
    friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

inline constexpr std::string_view kOverridesFolder = "/Library/Displays/Contents/Resources/Overrides/";

// Five even logical sizes at 0.75, 0.6667, 0.5, 0.4167 and 0.3333 of the
// native pixel size.
std::vector<Size> suggestedSizes(Size nativePixels);
// Absent when the display has no native pixel size, a size is not a finite
// number from 0 up to 2^31 points, or the file cannot be written.
std::optional<Plan> plan(const DisplayInfo& display, const std::optional<std::vector<Size>>& sizes = std::nullopt);
bool isInstalled(const DisplayInfo& display);
// Where the machine's display server reads no override files: why, and what
// it offers instead, in one line. Absent where the files are how it is done.
std::optional<std::string> unavailable();
InstallResult install(const Plan& plan);
InstallResult remove(const Plan& plan);

// The pieces, for tests.
// One "scale-resolutions" entry: pixel width and height big-endian, then 1 and 0x00200000.
os::Bytes entry(std::uint32_t pixelWidth, std::uint32_t pixelHeight);
// "DisplayVendorID-<hex>/DisplayProductID-<hex>" under the overrides folder.
std::string installPath(std::uint32_t vendorID, std::uint32_t productID);
// The text in single quotes, every quote inside written as '\'' so that no
// character can end the quoting.
std::string shellQuoted(std::string_view text);
// The shell commands install and remove run as administrator.
std::string installCommand(const Plan& plan, const std::string& temporaryFile);
std::string removeCommand(const Plan& plan);
// The AppleScript statement that runs a shell command with administrator privileges.
std::string administratorScript(std::string_view shellCommand);
// Whether the script runner's error text (trimmed) says the user dismissed the
// dialog: it ends with the error number "(-128)".
bool isCancellation(std::string_view message);

}  // namespace halvane::HiDPIOverride
