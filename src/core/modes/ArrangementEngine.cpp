/*
 * Implements the edge helpers and the arrangement engine. Each edge maps to an identifier word, a
 * localized label and a symbol name. origin computes a position centred against one edge of an
 * anchor, and tiledOrigins builds a left-to-right row. place and tileHorizontally both end in
 * applyOrigins. applyOrigins checks every coordinate, then begins one window-server configuration,
 * sets each origin and commits it permanently, cancelling at the first origin that fails.
 */
#include "core/modes/ArrangementEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "core/services/RawValue.h"
#include "os/Machine.h"

namespace halvane {

namespace ArrangementEdges {

std::string_view rawValue(ArrangementEdge edge) {
    switch (edge) {
        case ArrangementEdge::left: return "left";
        case ArrangementEdge::right: return "right";
        case ArrangementEdge::above: return "above";
        case ArrangementEdge::below: return "below";
    }
    // Reached only for a value outside the four enumerators; it gives an empty word, as label and
    // symbol do below.
    return {};
}

std::optional<ArrangementEdge> fromRawValue(std::string_view raw) { return caseWithRawValue(all, raw, rawValue); }

std::string label(ArrangementEdge edge) {
    switch (edge) {
        case ArrangementEdge::left: return L10n::t("左边", "Left");
        case ArrangementEdge::right: return L10n::t("右边", "Right");
        case ArrangementEdge::above: return L10n::t("上面", "Above");
        case ArrangementEdge::below: return L10n::t("下面", "Below");
    }
    return {};
}

std::string_view symbol(ArrangementEdge edge) {
    switch (edge) {
        case ArrangementEdge::left: return "rectangle.lefthalf.inset.filled";
        case ArrangementEdge::right: return "rectangle.righthalf.inset.filled";
        case ArrangementEdge::above: return "rectangle.tophalf.inset.filled";
        case ArrangementEdge::below: return "rectangle.bottomhalf.inset.filled";
    }
    return {};
}

}  // namespace ArrangementEdges

namespace ArrangementEngine {
namespace {

// The coordinate truncated toward zero, when it is finite and fits.
std::optional<std::int32_t> coordinate(double value) {
    // NaN and infinities are refused first, since comparing them with the bounds or casting them
    // gives no coordinate.
    if (!std::isfinite(value)) return std::nullopt;
    // Truncating before the range test lets 2147483647.9 become 2147483647 and fit, while
    // -2147483649.0 is still refused.
    double truncated = std::trunc(value);
    if (truncated < std::numeric_limits<std::int32_t>::min() || truncated > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(truncated);
}

}  // namespace

os::Point origin(const os::Rect& size, const os::Rect& anchor, ArrangementEdge edge) {
    const double w = size.width, h = size.height;
    const double midX = anchor.x + anchor.width / 2, midY = anchor.y + anchor.height / 2;
    switch (edge) {
        // Example: anchor at (0, 0), 1920 by 1080, and a 1280 by 720 display: x = -1280 and y =
        // 540 - 360 = 180, so its right edge meets the anchor's left edge, centred. A 1081-high
        // display gets y = -0.5, which applyOrigins truncates to 0.
        case ArrangementEdge::left: return {anchor.x - w, midY - h * 0.5};
        case ArrangementEdge::right: return {anchor.x + anchor.width, midY - h * 0.5};
        // Because y grows downward, subtracting the height puts the display's bottom edge on the
        // anchor's top edge.
        case ArrangementEdge::above: return {midX - w * 0.5, anchor.y - h};
        case ArrangementEdge::below: return {midX - w * 0.5, anchor.y + anchor.height};
    }
    return {};
}

bool place(const DisplayInfo& display, const DisplayInfo& anchor, ArrangementEdge edge) {
    // A display cannot be placed against itself, so this is refused before any transaction begins.
    if (display.id == anchor.id) return false;
    // The map holds only this display's origin, so every other display keeps its place.
    return applyOrigins({{display.id, origin(display.bounds, anchor.bounds, edge)}});
}

DisplayOrigins tiledOrigins(const std::vector<DisplayInfo>& displays) {
    std::vector<const DisplayInfo*> sorted;
    for (const auto& d : displays) sorted.push_back(&d);
    std::stable_sort(sorted.begin(), sorted.end(), [](const DisplayInfo* a, const DisplayInfo* b) {
        // The main display comes first; the rest follow by their current left edge, and the stable
        // sort keeps ties in input order.
        if (a->isMain != b->isMain) return a->isMain;
        return a->bounds.x < b->bounds.x;
    });
    DisplayOrigins origins;
    double x = 0;
    for (const auto* d : sorted) {
        // Example: a main display 1920 wide and another 2560 wide give (0, 0) and (1920, 0), each
        // starting where the previous one's width ends.
        origins[d->id] = {x, 0};
        x += d->bounds.width;
    }
    return origins;
}

bool tileHorizontally(const std::vector<DisplayInfo>& displays) { return applyOrigins(tiledOrigins(displays)); }

bool applyOrigins(const DisplayOrigins& origins) {
    // A damaged preset can hold any number; such an origin is refused whole,
    // before anything is begun.
    for (const auto& [id, point] : origins)
        if (!coordinate(point.x) || !coordinate(point.y)) {
            Log::error(fmt::format("origin ({}, {}) for display {} is not a usable coordinate; nothing moved", point.x,
                                   point.y, id));
            return false;
        }

    auto& windowServer = os::machine().windowServer();
    CGDisplayConfigRef config = nullptr;
    // A nonzero error or a null handle means nothing was begun, so there is nothing to cancel.
    if (windowServer.beginConfiguration(&config) != 0 || config == nullptr) return false;
    for (const auto& [id, point] : origins) {
        // The coordinate cannot be absent here, because every point passed the check above.
        if (CGError error = windowServer.configureOrigin(config, id, *coordinate(point.x), *coordinate(point.y));
            error != 0) {
            // Cancelling means none of the origins set so far in this transaction is committed.
            windowServer.cancelConfiguration(config);
            Log::error(fmt::format("CGConfigureDisplayOrigin failed for {}: {}", id, error));
            return false;
        }
    }
    // All origins are committed together with the permanent option; the commit's error code is
    // logged whatever it is, and only zero counts as success.
    CGError result = windowServer.completeConfiguration(config, os::kConfigurePermanently);
    Log::info(fmt::format("arrangement applied to {} display(s) → {}", origins.size(), result));
    return result == 0;
}

}  // namespace ArrangementEngine
}  // namespace halvane
