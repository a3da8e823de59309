#include "host/linux/LayoutChange.h"

#include <algorithm>
#include <climits>

#include "host/linux/DisplayLayout.h"

namespace halvane::host {
namespace {

PlacedDisplay boxOf(const ChangedDisplay& d) { return {d.id, d.x, d.y, d.width, d.height, d.mirrorGroup}; }

const ChangedDisplay* find(const std::vector<ChangedDisplay>& displays, std::uint64_t id) {
    for (const auto& d : displays)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace

void settleChange(std::vector<ChangedDisplay>& displays, std::uint64_t oldMain, const std::vector<std::uint64_t>& named) {
    std::vector<PlacedDisplay> boxes;
    if (auto* main = find(displays, oldMain); main != nullptr && main->on) boxes.push_back(boxOf(*main));
    for (const auto& d : displays)
        if (d.id != oldMain && d.on) boxes.push_back(boxOf(d));
    std::vector<const ChangedDisplay*> placed;
    for (auto id : named)
        if (auto* d = find(displays, id); d != nullptr && d->on && std::find(placed.begin(), placed.end(), d) == placed.end())
            placed.push_back(d);
    std::stable_partition(placed.begin(), placed.end(), [](const ChangedDisplay* d) { return !d->unchanged; });
    std::vector<PlacedDisplay> namedBoxes;
    for (auto* d : placed) namedBoxes.push_back(boxOf(*d));
    settle(boxes, namedBoxes);
    for (const auto& b : boxes)
        for (auto& d : displays)
            if (d.id == b.id) {
                d.x = b.x;
                d.y = b.y;
            }
}

std::uint64_t mainAfterChange(const std::vector<ChangedDisplay>& displays, std::uint64_t oldMain, bool originsMoved) {
    if (originsMoved)
        for (const auto& d : displays)
            if (d.on && d.x == 0 && d.y == 0 && d.original == 0) return d.id;
    if (auto* main = find(displays, oldMain); main != nullptr && main->on) return main->original != 0 ? main->original : oldMain;
    for (const auto& d : displays)
        if (d.on && d.original == 0) return d.id;
    return 0;
}

std::pair<std::int64_t, std::int64_t> topLeft(const std::vector<ChangedDisplay>& displays) {
    std::int64_t left = LLONG_MAX, top = LLONG_MAX;
    for (const auto& d : displays)
        if (d.on) {
            left = std::min(left, d.x);
            top = std::min(top, d.y);
        }
    return {left, top};
}

}  // namespace halvane::host
