#pragma once
// The window server's public display services: display lists and queries, the
// public mode list, display-configuration transactions, the colour transfer
// formula and the reconfiguration callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/EntryPoints.h"

namespace halvane::os {

using DisplayID = std::uint32_t;

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
    double x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// One mode of the public mode list. Shared and reference-counted, like the
// platform's mode objects.
struct PublicMode {
    std::int32_t ioDisplayModeID = 0;
    std::int64_t width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;
    std::uint32_t ioFlags = 0;
    bool usableForDesktopGUI = false;
};
using PublicModeRef = std::shared_ptr<const PublicMode>;

// The colour transfer formula: per channel, min + (max - min) * x^gamma.
struct TransferFormula {
    float redMin = 0, redMax = 1, redGamma = 1;
    float greenMin = 0, greenMax = 1, greenGamma = 1;
    float blueMin = 0, blueMax = 1, blueGamma = 1;
    friend bool operator==(const TransferFormula&, const TransferFormula&) = default;
};

// What came of putting every display to sleep through the display server:
// asleep, or one line (in the run's language) saying why not.
struct DisplaySleep {
    bool asleep = false;
    std::string reason;
};

constexpr std::uint32_t kConfigurePermanently = 2;
constexpr std::uint32_t kReconfigurationBeginFlag = 1;

class WindowServer {
public:
    virtual ~WindowServer() = default;

    // At most `max` IDs; absent when the window server reports an error.
    virtual std::optional<std::vector<DisplayID>> onlineDisplayList(std::uint32_t max) = 0;
    virtual std::optional<std::vector<DisplayID>> activeDisplayList(std::uint32_t max) = 0;
    // The main display: the one whose top-left corner is the origin of global
    // display coordinates.
    virtual DisplayID mainDisplayID() = 0;

    // Per-display queries. The boolean ones answer as integers, as the platform's do.
    virtual std::int32_t isBuiltin(DisplayID) = 0;
    virtual std::int32_t isMain(DisplayID) = 0;
    virtual std::int32_t isAsleep(DisplayID) = 0;
    virtual std::uint32_t vendorNumber(DisplayID) = 0;
    virtual std::uint32_t modelNumber(DisplayID) = 0;
    virtual std::uint32_t serialNumber(DisplayID) = 0;
    virtual std::uint32_t unitNumber(DisplayID) = 0;
    virtual Rect bounds(DisplayID) = 0;
    virtual double rotation(DisplayID) = 0;
    virtual DisplayID mirrorsDisplay(DisplayID) = 0;
    // Where the display is plugged in, named the same across runs for the same
    // port ("DP-1", "HDMI-A-2"); empty when the machine cannot tell.
    virtual std::string connectorName(DisplayID) { return {}; }

    // The public mode list.
    virtual std::vector<PublicModeRef> allModes(DisplayID) = 0;
    virtual PublicModeRef currentMode(DisplayID) = 0;

    // Display-configuration transactions: changes are staged on the configuration
    // and land only when it completes.
    virtual CGError beginConfiguration(CGDisplayConfigRef* config) = 0;
    virtual CGError configureMode(CGDisplayConfigRef config, DisplayID, const PublicMode& mode) = 0;
    virtual CGError configureOrigin(CGDisplayConfigRef config, DisplayID, std::int32_t x, std::int32_t y) = 0;
    virtual CGError configureMirror(CGDisplayConfigRef config, DisplayID, DisplayID master) = 0;
    virtual CGError completeConfiguration(CGDisplayConfigRef config, std::uint32_t option) = 0;
    virtual CGError cancelConfiguration(CGDisplayConfigRef config) = 0;

    // The display's UUID as text; absent when the window server has none.
    virtual std::optional<std::string> displayUUID(DisplayID) = 0;
    // The name of the display's colour space (kCGColorSpaceDisplayP3).
    virtual std::optional<std::string> colorSpaceName(DisplayID) = 0;

    virtual std::optional<TransferFormula> transferFormula(DisplayID) = 0;
    virtual CGError setTransferFormula(DisplayID, const TransferFormula&) = 0;
    // Whether a transfer curve set by one process stays on the display after
    // that process ends (an X server keeps each CRTC's gamma ramp), so that the
    // next process must start from what the display shows. Where a curve ends
    // with the process that set it, each process starts from the calibration.
    virtual bool transferFormulaOutlivesProcess() { return false; }
    // Whether the display server takes transfer curves from its clients at
    // all; where it does not, every transfer-formula call fails and nothing
    // can be dimmed or warmed in software.
    virtual bool offersTransferFormula() { return true; }
    // Every display back to the transfer curve of its ColorSync calibration.
    virtual void restoreColorSyncSettings() = 0;

    // Puts every display to sleep through the display server's own power
    // saving. Absent where the platform's power-management tool does it
    // instead (the caller starts that tool).
    virtual std::optional<DisplaySleep> sleepDisplays() { return std::nullopt; }

    // Where the display server takes no override files that add scaled
    // (HiDPI) modes to a display: one line (in the run's language) saying
    // what it offers instead. Absent where such files are how it is done.
    virtual std::optional<std::string> overrideFilesUnused() { return std::nullopt; }

    // Called once per display per change, with the change flags.
    using ReconfigurationCallback = std::function<void(DisplayID, std::uint32_t flags)>;
    virtual void registerReconfigurationCallback(ReconfigurationCallback callback) = 0;
};

}  // namespace halvane::os
