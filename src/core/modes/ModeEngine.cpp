/*
 * Converts private-table records and public modes into one `DisplayMode` shape, then lists,
 * filters and applies them. `allModes` prefers the private table and uses the public list only
 * when the private table yields nothing; both results are sorted the same way. `recommended` keeps
 * one mode for each logical size, and `curated` narrows that to a small spread of widths around an
 * anchor. `refreshRates` lists the rate choices for one size. `apply` picks the private or public
 * switch according to which source the mode came from.
 */
#include "core/modes/ModeEngine.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/services/Log.h"
#include "os/Machine.h"

namespace halvane::ModeEngine {
namespace {

bool usableAndPlain(const DisplayMode& m) {
    return m.usableForDesktop && !m.isInterlaced() && !m.isStretched();
}

void sortByWidthDescending(std::vector<DisplayMode>& modes) {
    std::stable_sort(modes.begin(), modes.end(), [](const auto& a, const auto& b) { return a.width > b.width; });
}

}  // namespace

DisplayMode mode(const CGSModeTable::Record& record) {
    DisplayMode m;
    // The "cgs:" and "cg:" prefixes keep private numbers and public IDs from colliding in `id`,
    // which `curated` uses to tell modes apart.
    m.id = fmt::format("cgs:{}", record.number);
    m.cgsNumber = record.number;
    m.width = record.width;
    m.height = record.height;
    m.pixelWidth = record.pixelWidth;
    m.pixelHeight = record.pixelHeight;
    m.refreshRate = record.refreshRate;
    m.ioFlags = record.flags;
    m.dpi = record.dpi;
    m.recordScale = record.scale;
    // A record is usable only when its valid flag is set and its never-show flag is clear.
    m.usableForDesktop = (record.flags & ModeFlags::valid) != 0 && (record.flags & ModeFlags::neverShow) == 0;
    return m;
}

DisplayMode mode(const os::PublicModeRef& publicMode) {
    DisplayMode m;
    m.id = fmt::format("cg:{}", publicMode->ioDisplayModeID);
    m.cgMode = publicMode;
    m.width = publicMode->width;
    m.height = publicMode->height;
    m.pixelWidth = publicMode->pixelWidth;
    m.pixelHeight = publicMode->pixelHeight;
    m.refreshRate = publicMode->refreshRate;
    m.ioFlags = publicMode->ioFlags;
    m.usableForDesktop = publicMode->usableForDesktopGUI;
    return m;
}

std::vector<DisplayMode> sorted(std::vector<DisplayMode> modes) {
    std::stable_sort(modes.begin(), modes.end(), [](const DisplayMode& a, const DisplayMode& b) {
        if (a.width != b.width) return a.width > b.width;
        if (a.pixelWidth != b.pixelWidth) return a.pixelWidth > b.pixelWidth;
        return a.refreshRate > b.refreshRate;
    });
    return modes;
}

std::vector<DisplayMode> publicModes(DisplayID display) {
    auto& windowServer = os::machine().windowServer();
    std::vector<DisplayMode> modes;
    for (const auto& m : windowServer.allModes(display)) modes.push_back(mode(m));
    if (auto current = windowServer.currentMode(display)) {
        auto converted = mode(current);
        // The current mode is added only when no listed mode already compares equal to it.
        if (std::find(modes.begin(), modes.end(), converted) == modes.end()) modes.push_back(std::move(converted));
    }
    return modes;
}

std::vector<DisplayMode> allModes(DisplayID display) {
    std::vector<DisplayMode> modes;
    for (const auto& record : CGSModeTable::modes(display)) modes.push_back(mode(record));
    // When the private table yields records, public modes are not merged in.
    if (!modes.empty()) return sorted(std::move(modes));
    Log::info(fmt::format("private mode table empty for {} — using public API", display));
    return sorted(publicModes(display));
}

std::optional<DisplayMode> currentMode(DisplayID display) {
    // The current mode is found by its private number. If the table is unreadable or no listed
    // mode carries that number, the public current mode is used instead.
    if (auto number = CGSModeTable::currentModeNumber(display)) {
        for (auto& m : allModes(display))
            if (m.cgsNumber == number) return std::move(m);
    }
    if (auto current = os::machine().windowServer().currentMode(display)) return mode(current);
    return std::nullopt;
}

std::vector<DisplayMode> hiDPIModes(DisplayID display) {
    std::vector<DisplayMode> modes;
    for (auto& m : allModes(display))
        if (m.isHiDPI() && m.usableForDesktop) modes.push_back(std::move(m));
    return modes;
}

std::vector<DisplayMode> recommended(const std::vector<DisplayMode>& all, bool includeLowRes) {
    std::vector<DisplayMode> usable;
    // Modes that are unusable, interlaced or stretched are dropped before sizes are grouped.
    std::copy_if(all.begin(), all.end(), std::back_inserter(usable), usableAndPlain);

    std::map<std::pair<std::int64_t, std::int64_t>, DisplayMode> bySize;
    for (const auto& m : usable) {
        auto [it, inserted] = bySize.try_emplace({m.width, m.height}, m);
        if (inserted) continue;
        const auto& kept = it->second;
        // Between two modes of the same kind, the higher refresh rate wins, and the first one kept
        // wins a tie. Otherwise HiDPI wins: a 1920 × 1080 HiDPI mode at 30 Hz replaces a non-HiDPI
        // one at 60 Hz.
        bool replace = kept.isHiDPI() == m.isHiDPI() ? m.refreshRate > kept.refreshRate : m.isHiDPI();
        if (replace) it->second = m;
    }
    std::set<std::pair<std::int64_t, std::int64_t>> hiDPISizes;
    for (const auto& m : usable)
        if (m.isHiDPI()) hiDPISizes.emplace(m.width, m.height);
    std::vector<DisplayMode> result;
    for (auto& [size, m] : bySize) {
        if (!includeLowRes && !m.isHiDPI() && hiDPISizes.contains(size)) continue;
        result.push_back(std::move(m));
    }
    // The map yields sizes in ascending order, so the result is re-sorted widest first, then
    // tallest first.
    std::stable_sort(result.begin(), result.end(), [](const DisplayMode& a, const DisplayMode& b) {
        if (a.width != b.width) return a.width > b.width;
        return a.height > b.height;
    });
    return result;
}

std::vector<DisplayMode> recommendedModes(DisplayID display, bool includeLowRes) {
    return recommended(allModes(display), includeLowRes);
}

std::optional<double> nativeAspectRatio(const std::vector<DisplayMode>& all) {
    std::vector<const DisplayMode*> candidates;
    for (const auto& m : all)
        if (m.isNative()) candidates.push_back(&m);
    // When no mode is marked native, every mode is a candidate.
    if (candidates.empty())
        for (const auto& m : all) candidates.push_back(&m);
    if (candidates.empty()) return std::nullopt;
    const DisplayMode* largest = candidates.front();
    for (const auto* m : candidates)
        if (m->pixelWidth * m->pixelHeight > largest->pixelWidth * largest->pixelHeight) largest = m;
    // A height of zero would divide by zero, so it yields no ratio.
    if (largest->pixelHeight < 1) return std::nullopt;
    return static_cast<double>(largest->pixelWidth) / static_cast<double>(largest->pixelHeight);
}

std::vector<DisplayMode> curated(const std::vector<DisplayMode>& all, const std::optional<DisplayMode>& current,
                                 std::int64_t limit) {
    // A negative limit is treated as zero.
    if (limit < 0) limit = 0;
    auto modes = recommended(all, true);
    // When any HiDPI mode exists, only HiDPI modes are offered.
    if (std::any_of(modes.begin(), modes.end(), [](const DisplayMode& m) { return m.isHiDPI(); }))
        std::erase_if(modes, [](const DisplayMode& m) { return !m.isHiDPI(); });

    if (auto ratio = nativeAspectRatio(all)) {
        std::vector<DisplayMode> matching;
        for (const auto& m : modes)
            if (m.height >= 1 &&
                std::fabs(static_cast<double>(m.width) / static_cast<double>(m.height) - *ratio) / *ratio < 0.02)
                matching.push_back(m);
        if (matching.size() >= 3) modes = std::move(matching);
    }

    // When the limit covers every mode, nothing is dropped; an empty list always returns here.
    if (static_cast<std::size_t>(limit) >= modes.size()) {
        sortByWidthDescending(modes);
        return modes;
    }

    // Ascending width makes the middle index, the last fallback for the anchor, the median width.
    std::stable_sort(modes.begin(), modes.end(), [](const auto& a, const auto& b) { return a.width < b.width; });
    const DisplayMode* anchor = nullptr;
    for (const auto& m : modes)
        if (anchor == nullptr && m.isDefault()) anchor = &m;
    if (anchor == nullptr && current)
        for (const auto& m : modes)
            if (anchor == nullptr && m.id == current->id) anchor = &m;
    if (anchor == nullptr) anchor = &modes[modes.size() / 2];

    std::vector<DisplayMode> picked;
    std::set<std::string> pickedIDs;
    // Each factor picks the unpicked mode whose width is closest to the anchor width times that
    // factor, the narrower one on a tie. An anchor of 1440 aims at about 960, 1200, 1440, 1920 and
    // 2304.
    for (double factor : {0.667, 0.833, 1.0, 1.333, 1.6}) {
        double target = static_cast<double>(anchor->width) * factor;
        const DisplayMode* best = nullptr;
        double bestDistance = 0;
        for (const auto& m : modes) {
            if (pickedIDs.contains(m.id)) continue;
            double distance = std::fabs(static_cast<double>(m.width) - target);
            if (best == nullptr || distance < bestDistance) {
                best = &m;
                bestDistance = distance;
            }
        }
        if (best == nullptr) continue;
        pickedIDs.insert(best->id);
        picked.push_back(*best);
    }
    // Any space left under the limit is filled from the widest modes down, skipping those already
    // picked.
    for (auto it = modes.rbegin(); it != modes.rend() && picked.size() < static_cast<std::size_t>(limit); ++it)
        if (pickedIDs.insert(it->id).second) picked.push_back(*it);
    // The five factor picks can exceed a small limit. Truncating keeps them in factor order, so
    // the smaller-factor picks stay.
    if (picked.size() > static_cast<std::size_t>(limit)) picked.resize(static_cast<std::size_t>(limit));
    sortByWidthDescending(picked);
    return picked;
}

std::vector<DisplayMode> curatedModes(DisplayID display, std::int64_t limit) {
    return curated(allModes(display), currentMode(display), limit);
}

std::vector<DisplayMode> refreshRates(const std::vector<DisplayMode>& all, const DisplayMode& matching) {
    std::vector<DisplayMode> same;
    for (const auto& m : all)
        if (m.usableForDesktop && m.width == matching.width && m.height == matching.height &&
            m.isHiDPI() == matching.isHiDPI())
            same.push_back(m);
    std::stable_sort(same.begin(), same.end(),
                     [](const auto& a, const auto& b) { return a.refreshRate > b.refreshRate; });
    // When even the fastest rate is below 50 Hz, the list is returned as it is, possibly empty.
    if (same.empty() || same.front().refreshRate < 50) return same;
    // Otherwise rates below 50 Hz are dropped, except the matching mode itself. If fewer than two
    // remain, there is no choice to offer and the result is empty.
    std::erase_if(same, [&](const DisplayMode& m) { return m.refreshRate < 50 && m.id != matching.id; });
    if (same.size() < 2) return {};
    return same;
}

std::vector<DisplayMode> refreshRates(DisplayID display, const DisplayMode& matching) {
    return refreshRates(allModes(display), matching);
}

bool apply(const DisplayMode& m, DisplayID display) {
    // A private number takes precedence over a public mode; a mode with neither cannot be applied.
    if (m.cgsNumber) return CGSModeTable::apply(*m.cgsNumber, display);
    if (!m.cgMode) return false;
    auto& windowServer = os::machine().windowServer();
    CGDisplayConfigRef config = nullptr;
    if (windowServer.beginConfiguration(&config) != 0 || config == nullptr) return false;
    if (CGError error = windowServer.configureMode(config, display, *m.cgMode); error != 0) {
        windowServer.cancelConfiguration(config);
        Log::error(fmt::format("CGConfigureDisplayWithDisplayMode failed: {}", error));
        return false;
    }
    return windowServer.completeConfiguration(config, os::kConfigurePermanently) == 0;
}

}  // namespace halvane::ModeEngine
