#pragma once
// The window server of a Wayland compositor that owns the displays (gnome/,
// kde/): the display list, modes, arrangement, mirror sets, identity, screens
// and staged configurations, worked out from one common picture of the
// compositor's outputs. Each compositor reads its state into that picture,
// applies one whole configuration, waits for its change events, and answers
// capture and the readiness report in its own way.
//
// A display's ID is a hash of its connector's name, which the compositor
// keeps for the monitor on that connector, so every process sees the same
// number. Bounds are in the main display's coordinates (its corner is (0, 0)),
// in the compositor's layout space.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/linux/DesktopDisplays.h"
#include "host/linux/Edid.h"
#include "host/linux/LayoutChange.h"
#include "host/linux/Transactions.h"

namespace halvane::host {

// FNV-1a of the text: the same in every process.
std::uint32_t compositorHash(std::string_view text);
// A display's ID: its connector's name, hashed to 31 bits (never 0).
os::DisplayID compositorDisplayID(std::string_view connector);
// A scale as the compositor's tables and files write it ("1.250").
std::string compositorScaleText(double scale);

// One mode of a display, with the scales its table offers it at.
struct CompositorMode {
    std::string key;   // what its table entries' numbers are made from; one per mode of the display
    std::string look;  // what a watcher of reconfigurations tells modes apart by
    std::int32_t width = 0, height = 0;
    double refresh = 0;   // in hertz
    double interval = 0;  // seconds between frames; 0 when the compositor gives no rate
    std::vector<double> scales;
    double nativeScale = 1;  // the scale at which the preferred mode is the default
    bool preferred = false, interlaced = false;
};

// One display as the compositor describes it.
struct CompositorDisplay {
    os::DisplayID id = 0;
    std::string connector;
    bool builtin = false;
    os::Bytes edid;       // the compositor's; empty when it hands none out
    EdidIdentity stated;  // the identity the compositor states, for a display without an EDID
    std::vector<CompositorMode> modes;  // in the compositor's order
    int current = -1;                   // the current mode's index; -1 for none
    bool shown = false;                 // on, with a current mode
    // Where it stands in the layout space, and its size there (turned with
    // the transform, and scaled as the compositor lays displays out).
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    double scale = 1;
    std::uint32_t transform = 0;  // wl_output's transforms: counter-clockwise, 4 and above flip first
    // The displays that show the same picture as this one (itself among them),
    // in the compositor's order; empty when it is off.
    std::vector<os::DisplayID> picture;

    const CompositorMode* currentMode() const {
        return current >= 0 && static_cast<std::size_t>(current) < modes.size() ? &modes[static_cast<std::size_t>(current)]
                                                                                : nullptr;
    }
};

// The compositor's state.
struct CompositorState {
    std::vector<CompositorDisplay> displays;  // in the compositor's order
    // The displays the compositor names as its main one, the first choice
    // first: the main display is the first of them that is on.
    std::vector<os::DisplayID> mainChoice;

    const CompositorDisplay* display(os::DisplayID id) const {
        for (const auto& d : displays)
            if (d.id == id) return &d;
        return nullptr;
    }
    // Null when the display is off.
    const CompositorDisplay* shown(os::DisplayID id) const {
        auto* d = display(id);
        return d != nullptr && d->shown ? d : nullptr;
    }
};

// One entry of a display's mode table: a mode at one of its scales.
struct CompositorModeEntry {
    const CompositorMode* mode = nullptr;
    std::size_t index = 0;  // the mode's place in the display's list
    double scale = 1;
    std::int32_t number = 0;
    std::uint32_t flags = 0;
};

// A change staged on an open configuration.
struct CompositorChange {
    enum class Kind { mode, origin, mirror, enabled, rotation } kind;
    os::DisplayID display = 0;
    std::int32_t number = 0;  // a table entry's number
    std::int32_t x = 0, y = 0;
    os::DisplayID master = 0;
    bool enabled = true;
    std::uint32_t transform = 0;
};

class CompositorDisplays : public DesktopDisplays {
public:
    ~CompositorDisplays() override;

    // Each configuration sent, and each refusal, as one text line.
    void setTrace(std::function<void(const std::string&)> trace);

    void waitWatchingServer(std::chrono::nanoseconds duration) override;
    void setEDIDFallback(std::function<std::optional<os::Bytes>(const Output&)> fallback) override;
    std::vector<Output> outputs() override;

    // WindowServer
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
    // A compositor offers its clients no gamma ramps: its night light is its own.
    std::optional<os::TransferFormula> transferFormula(os::DisplayID) override;
    CGError setTransferFormula(os::DisplayID, const os::TransferFormula&) override;
    bool offersTransferFormula() override { return false; }
    void restoreColorSyncSettings() override;
    void registerReconfigurationCallback(ReconfigurationCallback callback) override;

    // Screens
    std::vector<os::Screen> screens() override;

    // ScreenCapture (the pixels themselves are the compositor's to give)
    bool preflightAccess() override;
    bool requestAccess() override;
    std::variant<std::vector<os::ShareableDisplay>, std::string> shareableDisplays() override;

    CGError modeCount(CGDirectDisplayID, std::int32_t*) override;
    CGError modeDescription(CGDirectDisplayID, std::int32_t index, void* record, std::int32_t length) override;
    CGError currentModeNumber(CGDirectDisplayID, std::int32_t*) override;
    CGError configurePrivateMode(CGDisplayConfigRef, CGDirectDisplayID, std::int32_t) override;
    CGError configureEnabled(CGDisplayConfigRef, CGDirectDisplayID, bool) override;
    // Asking for the angle a display already has is how its support is probed.
    CGError setRotation(CGDirectDisplayID, std::int32_t) override;
    HVDictionaryRef createInfoDictionary(CGDirectDisplayID) override;

protected:
    // With `edidsPerState`, the EDIDs are read again with each new state (the
    // compositor hands them out and may change them); else once a process.
    explicit CompositorDisplays(bool edidsPerState);

    // What each compositor does in its own way.
    // Reaches the compositor now if not yet; false, with the reason, when it cannot.
    virtual bool reach(std::string& error) = 0;
    // The compositor's state now.
    virtual CompositorState read() = 0;
    // Works out the whole configuration the changes ask for from the state
    // now and sends it.
    virtual CGError apply(const std::vector<CompositorChange>& changes) = 0;
    // Waits up to `milliseconds` for the compositor to say its outputs
    // changed (true) or the time to pass (false). Called without the lock.
    virtual bool waitForChange(int milliseconds) = 0;
    // Whether the display, now at `transform`, could be turned to another angle.
    virtual CGError rotationSupported(os::DisplayID id, std::uint32_t transform) = 0;

    // For the compositor's own calls; under `mutex_` unless said otherwise.
    // The state, read once until forgotten. A compositor that cannot be
    // reached ends the process with one line.
    const CompositorState& now();
    void forget();
    void reachOrExit();
    // Whether the compositor can be reached (for the readiness report);
    // the reason in `error` when not.
    bool reachable(std::string& error);
    void note(const std::string& line);
    // The displays that are on, in the compositor's order.
    std::vector<os::DisplayID> online();
    os::DisplayID mainDisplay();
    // Where the main display stands in the layout space.
    std::pair<std::int64_t, std::int64_t> origin();
    // The display a display mirrors: the main display, or the first, of the
    // set showing its picture; 0 when it shows its own.
    os::DisplayID mirrorOf(os::DisplayID id);
    // The display's table: each mode at each of its scales, in the compositor's order.
    std::vector<CompositorModeEntry> table(os::DisplayID id);
    std::optional<EdidIdentity> identity(os::DisplayID id);
    // A display as a change leaves it (on or off, where it is to stand in the
    // main display's coordinates of now, and its size), for the layout steps.
    ChangedDisplay changedDisplay(os::DisplayID id, bool on, std::int64_t x, std::int64_t y,
                                  std::pair<std::int64_t, std::int64_t> size);

    std::recursive_mutex mutex_;

private:
    // What a display looks like to a watcher of reconfigurations.
    struct Seen {
        bool online = false;
        os::Rect bounds;
        std::string mode;
        double scale = 1;
        std::uint32_t transform = 0;
        bool main = false;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    std::optional<CompositorModeEntry> currentEntry(os::DisplayID id);
    os::Rect boundsOf(os::DisplayID id);
    const os::Bytes& edid(os::DisplayID id);
    std::uint32_t identityNumber(os::DisplayID id, std::uint32_t EdidIdentity::*field);
    std::string nameOf(os::DisplayID id);
    std::map<os::DisplayID, Seen> look();
    void announce(const std::map<os::DisplayID, Seen>& before, const std::map<os::DisplayID, Seen>& after);
    CGError stage(CGDisplayConfigRef config, const CompositorChange& change);

    bool edidsPerState_;
    bool reached_ = false;
    std::function<std::optional<os::Bytes>(const Output&)> edidFallback_;
    std::function<void(const std::string&)> trace_;
    std::optional<CompositorState> snapshot_;
    std::map<os::DisplayID, os::Bytes> edids_;
    Transactions<CompositorChange> open_;
    std::vector<ReconfigurationCallback> callbacks_;
    std::map<os::DisplayID, Seen> lastSeen_;
};

}  // namespace halvane::host
