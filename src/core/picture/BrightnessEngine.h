#pragma once
// Brightness, contrast and warmth of any display, over the channel it offers:
// the system brightness path, the monitor's backlight over DDC/CI, or software
// dimming through the display's colour transfer curve, which also carries the
// warmth.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/displays/DisplayModel.h"
#include "os/WindowServer.h"

namespace halvane {

// The software transfer state of one display; both values are kept as given
// and limited only when applied.
struct GammaState {
    double dim = 1.0;     // brightness factor, 1.0 undimmed
    double warmth = 0.0;  // 0.0 neutral, 1.0 warmest
    // Undimmed and without warmth, within what a curve read back keeps.
    bool isNeutral() const { return dim >= 0.999 && warmth <= 0.001; }
    friend bool operator==(const GammaState&, const GammaState&) = default;
};

class BrightnessEngine {
public:
    static BrightnessEngine& shared();
    // Software dimming never goes darker than this.
    static constexpr double kMinimumDim = 0.08;

    // An engine with nothing decided yet (tests); loads the brightness framework.
    BrightnessEngine();

    BrightnessChannel channel(const DisplayInfo& display);
    // Whether the machine's display server takes the curves of software
    // dimming and warmth; where it does not, no display's channel is `gamma`.
    static bool softwareDimmingAvailable();
    // Forgets every decided channel (not the displays known to speak DDC, not the gamma states).
    void invalidate();

    std::optional<double> brightness(const DisplayInfo& display);
    bool setBrightness(double level, const DisplayInfo& display);
    double softwareDim(const DisplayInfo& display);
    bool setSoftwareDim(double dim, const DisplayInfo& display);
    double warmth(const DisplayInfo& display);
    bool setWarmth(double warmth, const DisplayInfo& display);
    // Dim and warmth together, in one curve.
    bool setGammaState(const GammaState& state, const DisplayInfo& display);
    // What the display's curve shows now, asked of the window server rather
    // than this process's own record: absent when the curve is of another
    // shape than the engine writes (someone else's) or cannot be read.
    std::optional<GammaState> shownGammaState(const DisplayInfo& display);
    std::optional<double> contrast(const DisplayInfo& display);
    bool setContrast(double level, const DisplayInfo& display);

    // Applies every state that is not neutral again, to the online displays.
    void reapplySoftwareDimming();
    // Every display back to its calibration; forgets every gamma state.
    void restoreAllGamma();

    // The transfer curve of a state: the dim floor, warmth lowering blue most
    // and green a little, each channel a linear ramp scaled by its maximum.
    static os::TransferFormula transferFormula(const GammaState& state);
    // The state a curve of that shape shows (within what a 16-bit ramp keeps);
    // absent for a curve of another shape.
    static std::optional<GammaState> gammaState(const os::TransferFormula& formula);
    // A level as the monitor's raw value: level × maximum, halves away from zero.
    static std::uint16_t scaled(double level, std::uint16_t maximum);

private:
    bool supportsDDCBrightness(const DisplayInfo& display);
    // The display's gamma state: this process's own, else, where curves outlive
    // their process, the one the display shows now; neutral otherwise.
    GammaState gammaState(DisplayID display);
    // Edits the display's gamma state under the lock, keeps it, then applies it.
    bool change(DisplayID display, const std::function<void(GammaState&)>& edit);
    bool apply(const GammaState& state, DisplayID display);

    std::map<DisplayID, BrightnessChannel> channelCache_;
    std::set<std::string> knownDDCDisplays_;
    std::mutex lock_;
    std::map<DisplayID, GammaState> gammaStates_;
};

}  // namespace halvane
