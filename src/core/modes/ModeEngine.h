#pragma once
// Lists, ranks, selects and applies display modes, from the private mode table
// with the public list as the fallback.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/modes/CGSModeTable.h"
#include "core/displays/DisplayModel.h"

namespace halvane::ModeEngine {

DisplayMode mode(const CGSModeTable::Record& record);
DisplayMode mode(const os::PublicModeRef& publicMode);

// Width, then pixel width, then refresh rate, all descending; stable.
std::vector<DisplayMode> sorted(std::vector<DisplayMode> modes);

std::vector<DisplayMode> allModes(DisplayID display);
std::vector<DisplayMode> publicModes(DisplayID display);
std::optional<DisplayMode> currentMode(DisplayID display);
std::vector<DisplayMode> hiDPIModes(DisplayID display);
std::vector<DisplayMode> recommendedModes(DisplayID display, bool includeLowRes);
std::vector<DisplayMode> curatedModes(DisplayID display, std::int64_t limit);
std::vector<DisplayMode> refreshRates(DisplayID display, const DisplayMode& matching);
bool apply(const DisplayMode& mode, DisplayID display);

// The selection rules over a given list, as the operations above use them.
std::vector<DisplayMode> recommended(const std::vector<DisplayMode>& all, bool includeLowRes);
std::optional<double> nativeAspectRatio(const std::vector<DisplayMode>& all);
std::vector<DisplayMode> curated(const std::vector<DisplayMode>& all, const std::optional<DisplayMode>& current,
                                 std::int64_t limit);
std::vector<DisplayMode> refreshRates(const std::vector<DisplayMode>& all, const DisplayMode& matching);

}  // namespace halvane::ModeEngine
