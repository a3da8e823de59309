#include "core/picture/BrightnessEngine.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/services/Dyn.h"
#include "core/services/Log.h"
#include "os/EntryPoints.h"
#include "os/Machine.h"

namespace halvane {
namespace {

// Levels are fractions: at most 0 (or no number at all) is 0, above 1 is 1.
double clamped(double level) {
    if (!(level > 0.0)) return 0.0;
    return level > 1.0 ? 1.0 : level;
}

// Brightness goes over DDC because the monitor's capabilities list it; when
// the monitor then does not answer for it, capabilities kept from an earlier
// run may be out of date, and are read again next time.
void noteAnswer(bool answered, const DisplayInfo& display, VCP vcp) {
    if (!answered && vcp == VCP::brightness) DDCRegistry::shared().capabilitiesMisled(display);
}

std::optional<double> levelOf(const DisplayInfo& display, VCP vcp) {
    auto ddc = DDCRegistry::shared().service(display);
    if (!ddc) return std::nullopt;
    auto reading = ddc->read(vcp);
    noteAnswer(reading.has_value(), display, vcp);
    if (!reading) return std::nullopt;
    return reading->percent();
}

// On a machine that adapts, the brightness reading that chose DDC for a
// monitor with no kept capabilities also gives the maximum the change that
// follows is scaled to, once: a cold `brightness` reads the monitor once. (A
// maximum does not change; a level is always read afresh.)
std::mutex decidingMutex;
std::map<DisplayID, VCPReading> decidingReadings;

std::optional<VCPReading> maximumReading(DDCService& ddc, const DisplayInfo& display, VCP vcp) {
    if (vcp == VCP::brightness) {
        std::lock_guard lock(decidingMutex);
        if (auto it = decidingReadings.find(display.id); it != decidingReadings.end()) {
            auto reading = it->second;
            decidingReadings.erase(it);
            return reading;
        }
    }
    return ddc.read(vcp);
}

// Scaled to the monitor's maximum for the feature, 100 when it cannot be read.
bool setLevel(double level, const DisplayInfo& display, VCP vcp) {
    auto ddc = DDCRegistry::shared().service(display);
    if (!ddc) return false;
    auto reading = maximumReading(*ddc, display, vcp);
    std::uint16_t maximum = reading ? reading->maximum : 100;
    bool written = ddc->write(vcp, BrightnessEngine::scaled(clamped(level), maximum));
    noteAnswer(reading && written, display, vcp);
    return written;
}

}  // namespace

BrightnessEngine& BrightnessEngine::shared() {
    // Kept until the process ends; never torn down behind a running engine.
    static auto* engine = new BrightnessEngine;
    return *engine;
}

BrightnessEngine::BrightnessEngine() { Dyn::load(os::kDisplayServicesPath); }

std::uint16_t BrightnessEngine::scaled(double level, std::uint16_t maximum) {
    return static_cast<std::uint16_t>(std::lround(clamped(level) * maximum));
}

os::TransferFormula BrightnessEngine::transferFormula(const GammaState& state) {
    double factor = !(state.dim > kMinimumDim) ? kMinimumDim : std::min(state.dim, 1.0);
    double warmth = !(state.warmth > 0.0) ? 0.0 : std::min(state.warmth, 1.0);
    auto f = static_cast<float>(factor);
    auto w = static_cast<float>(warmth);
    os::TransferFormula formula;
    formula.redMin = 0, formula.redMax = f, formula.redGamma = 1;
    formula.greenMin = 0, formula.greenMax = f * (1 - 0.14f * w), formula.greenGamma = 1;
    formula.blueMin = 0, formula.blueMax = f * (1 - 0.4f * w), formula.blueGamma = 1;
    return formula;
}

std::optional<GammaState> BrightnessEngine::gammaState(const os::TransferFormula& f) {
    // A 16-bit ramp read back at its ends and middle: a few steps of slack.
    constexpr float kSlack = 0.002f, kGammaSlack = 0.02f;
    auto linearFromZero = [&](float min, float gamma) {
        return std::fabs(min) <= kSlack && std::fabs(gamma - 1) <= kGammaSlack;
    };
    if (!linearFromZero(f.redMin, f.redGamma) || !linearFromZero(f.greenMin, f.greenGamma) ||
        !linearFromZero(f.blueMin, f.blueGamma) || !(f.redMax > 0) || f.redMax > 1 + kSlack)
        return std::nullopt;
    double dim = std::min<double>(f.redMax, 1.0);
    double blue = f.blueMax / dim, green = f.greenMax / dim;
    double warmth = (1 - blue) / 0.4;
    // Green follows blue as the engine writes them.
    if (warmth < -0.01 || warmth > 1.01 || std::fabs((1 - green) - 0.14 * warmth) > 0.01) return std::nullopt;
    return GammaState{dim, std::clamp(warmth, 0.0, 1.0)};
}

GammaState BrightnessEngine::gammaState(DisplayID display) {
    {
        std::lock_guard lock(lock_);
        if (auto it = gammaStates_.find(display); it != gammaStates_.end()) return it->second;
    }
    GammaState shown;
    auto& windowServer = os::machine().windowServer();
    if (windowServer.transferFormulaOutlivesProcess())
        if (auto formula = windowServer.transferFormula(display))
            shown = gammaState(*formula).value_or(GammaState{});
    std::lock_guard lock(lock_);
    return gammaStates_.try_emplace(display, shown).first->second;
}

bool BrightnessEngine::supportsDDCBrightness(const DisplayInfo& display) {
    {
        std::lock_guard lock(lock_);
        if (knownDDCDisplays_.contains(display.persistentKey())) return true;
    }
    auto& registry = DDCRegistry::shared();
    // A machine that adapts does not wait for the whole capabilities string of
    // a monitor it has not met: a read of the feature itself answers.
    auto capabilities = os::machine().adaptiveDDC() ? registry.keptCapabilities(display) : registry.capabilities(display);
    if (capabilities) return capabilities->supports(VCP::brightness);
    auto ddc = registry.service(display);
    auto reading = ddc ? ddc->read(VCP::brightness) : std::nullopt;
    if (reading && os::machine().adaptiveDDC()) {
        std::lock_guard lock(decidingMutex);
        decidingReadings[display.id] = *reading;
    }
    return reading.has_value();
}

BrightnessChannel BrightnessEngine::channel(const DisplayInfo& display) {
    {
        std::lock_guard lock(lock_);
        if (auto it = channelCache_.find(display.id); it != channelCache_.end()) return it->second;
    }
    BrightnessChannel decided;
    auto canChange = Dyn::symbol<DisplayServicesCanChangeBrightnessFn>("DisplayServicesCanChangeBrightness");
    if (canChange != nullptr && canChange(display.id)) decided = BrightnessChannel::displayServices;
    else if (supportsDDCBrightness(display)) decided = BrightnessChannel::ddc;
    // A monitor whose bus another process held too long was never asked: it
    // is not dimmed in software instead, and asked again next time.
    else if (auto ddc = DDCRegistry::shared().service(display); ddc && ddc->busHeld()) return BrightnessChannel::none;
    else decided = display.isBuiltin || !softwareDimmingAvailable() ? BrightnessChannel::none : BrightnessChannel::gamma;
    {
        std::lock_guard lock(lock_);
        channelCache_[display.id] = decided;
        if (decided == BrightnessChannel::ddc) knownDDCDisplays_.insert(display.persistentKey());
    }
    Log::info("brightness channel for " + display.name + ": " + Channels::rawValue(decided));
    return decided;
}

bool BrightnessEngine::softwareDimmingAvailable() { return os::machine().windowServer().offersTransferFormula(); }

void BrightnessEngine::invalidate() {
    std::lock_guard lock(lock_);
    channelCache_.clear();
}

std::optional<double> BrightnessEngine::brightness(const DisplayInfo& display) {
    switch (channel(display)) {
    case BrightnessChannel::displayServices: {
        auto get = Dyn::symbol<DisplayServicesGetBrightnessFn>("DisplayServicesGetBrightness");
        float level = 0;
        if (get == nullptr || get(display.id, &level) != 0) return std::nullopt;
        return static_cast<double>(level);
    }
    case BrightnessChannel::ddc: return levelOf(display, VCP::brightness);
    case BrightnessChannel::gamma: return softwareDim(display);
    case BrightnessChannel::none: return std::nullopt;
    }
    return std::nullopt;
}

bool BrightnessEngine::setBrightness(double level, const DisplayInfo& display) {
    level = clamped(level);
    switch (channel(display)) {
    case BrightnessChannel::displayServices: {
        auto set = Dyn::symbol<DisplayServicesSetBrightnessFn>("DisplayServicesSetBrightness");
        return set != nullptr && set(display.id, static_cast<float>(level)) == 0;
    }
    case BrightnessChannel::ddc: return setLevel(level, display, VCP::brightness);
    case BrightnessChannel::gamma: return setSoftwareDim(level, display);
    case BrightnessChannel::none: return false;
    }
    return false;
}

std::optional<double> BrightnessEngine::contrast(const DisplayInfo& display) { return levelOf(display, VCP::contrast); }

bool BrightnessEngine::setContrast(double level, const DisplayInfo& display) {
    return setLevel(level, display, VCP::contrast);
}

double BrightnessEngine::softwareDim(const DisplayInfo& display) { return gammaState(display.id).dim; }

double BrightnessEngine::warmth(const DisplayInfo& display) { return gammaState(display.id).warmth; }

bool BrightnessEngine::setSoftwareDim(double dim, const DisplayInfo& display) {
    return change(display.id, [&](GammaState& state) { state.dim = dim; });
}

bool BrightnessEngine::setWarmth(double amount, const DisplayInfo& display) {
    return change(display.id, [&](GammaState& state) { state.warmth = amount; });
}

bool BrightnessEngine::setGammaState(const GammaState& wanted, const DisplayInfo& display) {
    return change(display.id, [&](GammaState& state) { state = wanted; });
}

std::optional<GammaState> BrightnessEngine::shownGammaState(const DisplayInfo& display) {
    auto formula = os::machine().windowServer().transferFormula(display.id);
    if (!formula) return std::nullopt;
    return gammaState(*formula);
}

bool BrightnessEngine::change(DisplayID display, const std::function<void(GammaState&)>& edit) {
    gammaState(display);  // what the display shows is where the change starts
    GammaState state;
    {
        std::lock_guard lock(lock_);
        auto& stored = gammaStates_[display];  // neutral when the display had none
        edit(stored);
        state = stored;
    }
    return apply(state, display);
}

bool BrightnessEngine::apply(const GammaState& state, DisplayID display) {
    return os::machine().windowServer().setTransferFormula(display, transferFormula(state)) == 0;
}

void BrightnessEngine::reapplySoftwareDimming() {
    std::map<DisplayID, GammaState> states;
    {
        std::lock_guard lock(lock_);
        states = gammaStates_;
    }
    for (const auto& display : DisplayRegistry::shared().onlineDisplays()) {
        auto it = states.find(display.id);
        if (it == states.end()) continue;
        if (it->second.isNeutral()) continue;
        apply(it->second, display.id);
    }
}

void BrightnessEngine::restoreAllGamma() {
    os::machine().windowServer().restoreColorSyncSettings();
    std::lock_guard lock(lock_);
    gammaStates_.clear();
}

}  // namespace halvane
