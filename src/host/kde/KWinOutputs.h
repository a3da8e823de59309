#pragma once
// KWin's output devices and output management as the KDE machine uses them:
// the devices' state as their events describe it, and applying one whole
// output configuration at once. The real one speaks the Wayland protocols
// kde_output_device_v2, kde_output_management_v2 and kde_output_order_v1 with
// libwayland-client; tests feed recorded events into the same parser
// (`OutputEvents`) instead.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/PropertyValue.h"

namespace halvane::host {

// One mode of an output device (a kde_output_device_mode_v2 object).
struct KdeMode {
    std::int32_t width = 0, height = 0;
    std::int32_t refresh = 0;  // in millihertz
    bool preferred = false;
    const void* handle = nullptr;  // the protocol object; what a configuration names
};

// One output device, as its last `done` event left it.
struct KdeOutput {
    const void* handle = nullptr;  // the kde_output_device_v2 object
    std::string name;              // the connector's name ("DP-1", "Virtual-0")
    std::string make, model, serial, eisaId, uuid;
    os::Bytes edid;
    std::int32_t x = 0, y = 0;  // in the compositor's logical layout space
    std::int32_t physicalWidth = 0, physicalHeight = 0;  // in millimetres
    double scale = 1;
    std::int32_t transform = 0;  // wl_output's transforms, counter-clockwise
    bool enabled = false;
    std::vector<KdeMode> modes;  // in the order the compositor announced them
    const void* currentMode = nullptr;

    const KdeMode* current() const {
        for (const auto& m : modes)
            if (m.handle == currentMode) return &m;
        return nullptr;
    }
};

// What the compositor's events say, gathered: each device's events apply to
// a pending copy that its `done` event makes current.
class OutputEvents {
public:
    void deviceAdded(const void* device);
    void deviceRemoved(const void* device);
    void geometry(const void* device, std::int32_t x, std::int32_t y, std::int32_t physicalWidth,
                  std::int32_t physicalHeight, const std::string& make, const std::string& model, std::int32_t transform);
    void mode(const void* device, const void* mode);
    void modeSize(const void* mode, std::int32_t width, std::int32_t height);
    void modeRefresh(const void* mode, std::int32_t millihertz);
    void modePreferred(const void* mode);
    void modeRemoved(const void* mode);
    void currentMode(const void* device, const void* mode);
    void scale(const void* device, double factor);
    // The EDID as the protocol sends it: base64 text.
    void edid(const void* device, const std::string& base64);
    void enabled(const void* device, bool on);
    void uuid(const void* device, const std::string& text);
    void serialNumber(const void* device, const std::string& text);
    void eisaId(const void* device, const std::string& text);
    void name(const void* device, const std::string& text);
    void done(const void* device);
    // kde_output_order_v1: the connector names, the main display first.
    void orderOutput(const std::string& name);
    void orderDone();

    // The devices that have sent `done`, in the order they were announced.
    std::vector<KdeOutput> outputs() const;
    // The last complete output order (empty when the compositor sent none).
    const std::vector<std::string>& order() const { return order_; }
    // Counts every `done`, so a change can be noticed.
    std::uint64_t generation() const { return generation_; }

private:
    struct Device {
        KdeOutput pending, current;
        bool complete = false;
    };
    Device* device(const void* handle);
    std::vector<std::pair<const void*, Device>> devices_;
    std::map<const void*, const void*> modeOwners_;  // mode → device
    std::vector<std::string> order_, pendingOrder_;
    std::uint64_t generation_ = 0;
};

// Decodes base64 text; absent when it is not base64.
std::optional<os::Bytes> decodeBase64(const std::string& text);

// What each output is to be, for one whole configuration.
struct OutputSetting {
    const void* device = nullptr;
    bool enabled = true;
    const void* mode = nullptr;
    std::int32_t x = 0, y = 0;  // for one switched off too: the place KWin keeps for it
    double scale = 1;
    std::int32_t transform = 0;
    std::uint32_t priority = 0;  // 1 for the main display; 0 leaves it as it is
};

// What came of asking the compositor to put every output into power saving.
struct PowerSaving {
    enum class Outcome {
        off,          // every output reported DPMS mode Off
        unavailable,  // no DPMS protocol, or no output on which it is supported
        notOff,       // asked, and some output did not report Off in time
    };
    Outcome outcome = Outcome::unavailable;
    std::string reason;  // for any but `off`, in the run's language
};

// One output's power saving as org_kde_kwin_dpms reports it, each report
// complete with its `done`.
struct DpmsState {
    std::string output;  // the wl_output's name ("DP-1"), else its global's number
    bool answered = false;
    bool supported = false;
    std::uint32_t mode = 0;  // 0 On, 1 Standby, 2 Suspend, 3 Off
};
inline constexpr std::uint32_t kDpmsOff = 3;

// What the outputs' reports say once the compositor was asked for Off on
// every output that supports it and up to `waitedSeconds` have passed: `off`
// only when every output reports Off.
PowerSaving powerSavingOf(const std::vector<DpmsState>& outputs, int waitedSeconds);

class OutputManagement {
public:
    virtual ~OutputManagement() = default;

    // Reaches the compositor now if not yet; false, with the reason, when it
    // cannot be reached or does not offer the protocols.
    virtual bool reach(std::string& error) = 0;
    // The devices' state now (after a round trip to the compositor).
    virtual const OutputEvents& state() = 0;
    // Sends one configuration and waits for the answer: true when applied,
    // false when the compositor refused it.
    virtual bool apply(const std::vector<OutputSetting>& settings, std::string& error) = 0;
    // Waits up to `milliseconds` for a device to change (true) or the time to
    // pass (false).
    virtual bool waitForChange(int milliseconds) = 0;
    // The compositor's socket and the protocol versions, for the readiness report.
    virtual std::string describe() = 0;
    // Asks for DPMS mode Off on every output (org_kde_kwin_dpms_manager) and
    // waits, bounded, until each reports its mode back.
    virtual PowerSaving powerSave() = 0;
};

// The compositor at WAYLAND_DISPLAY. One that cannot be reached when first
// needed, or goes away while a command runs, ends the process with one line
// (in the run's language) and status 1.
std::unique_ptr<OutputManagement> sessionOutputManagement();

// Whether the Wayland compositor at WAYLAND_DISPLAY announces KWin's output
// device and output management globals (one round trip, nothing bound).
bool kwinOutputsAnnounced();

}  // namespace halvane::host
