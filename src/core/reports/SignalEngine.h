#pragma once
// What can be known about the signal on a display's link and its
// high-dynamic-range state, from the display's screen object and the colour
// elements of its framebuffer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/displays/DisplayModel.h"

namespace halvane {

struct SignalInfo {
    enum class Encoding { rgb = 0, ycbcr444 = 1, ycbcr422 = 2, ycbcr420 = 3 };
    static std::string_view label(Encoding encoding);

    std::optional<std::string> colorSpaceName;
    double edrHeadroom = 1.0;
    double edrPotential = 1.0;
    double referenceHeadroom = 0;
    std::optional<std::pair<double, double>> refreshRange;  // lowest, highest (Hz)
    std::optional<std::int64_t> maximumBitDepth;
    bool supportsHDRSignal = false;
    bool supportsDSC = false;
    std::vector<Encoding> encodings;
    std::vector<std::string> rawElements;

    bool isVariableRefresh() const;
    std::optional<std::string> refreshLabel() const;
    bool isHDRActive() const;
    bool isHDRCapable() const;
    bool isReferenceDisplay() const;
    std::string hdrDescription() const;
};

namespace SignalEngine {

// Never fails: facts that cannot be read keep their defaults.
SignalInfo info(const DisplayInfo& display);

}  // namespace SignalEngine
}  // namespace halvane
