/*
 * Moves a layout's displays so that none overlaps another and all join into one arrangement
 * through touching edges, while the displays counted as placed keep their spots. settle picks
 * which named displays count as placed, then separate works in two passes over a working copy.
 * First, each other display, nearest first, goes to the cheapest spot clear of those already
 * settled. Then each group cut off from the anchor's arrangement slides whole until one of its
 * displays meets it. Displays of one mirror group never overlap and always touch, and a move's
 * cost is counted in the moving display's own widths and heights.
 */
#include "host/linux/DisplayLayout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <tuple>

namespace halvane::host {
namespace {

using Displays = std::vector<PlacedDisplay>;

bool mirrored(const PlacedDisplay& a, const PlacedDisplay& b) {
    // A display with no mirror group (0) forms its own, so every display counts as mirrored with
    // itself.
    auto group = [](const PlacedDisplay& d) { return d.mirrorGroup != 0 ? d.mirrorGroup : d.id; };
    return group(a) == group(b);
}

// Half-open ranges: [0,1920) and [1920,3840) share nothing, so displays meeting edge to edge do
// not overlap.
bool rangesShare(std::int64_t a, std::int64_t aLength, std::int64_t b, std::int64_t bLength) {
    return a < b + bLength && b < a + aLength;
}

// How far the gap between two displays is, 0 when they touch or overlap.
double gap(const PlacedDisplay& a, const PlacedDisplay& b) {
    // At most one of the two differences is positive; e.g. a at x 0 of width 100 and b at x 150
    // give dx 50.
    auto dx = std::max<std::int64_t>({0, b.x - (a.x + a.width), a.x - (b.x + b.width)});
    auto dy = std::max<std::int64_t>({0, b.y - (a.y + a.height), a.y - (b.y + b.height)});
    return std::hypot(static_cast<double>(dx), static_cast<double>(dy));
}

// x and y hold a destination in cheapest but an offset in the contact pass; ordering looks only at
// cost, then less vertical travel, then less horizontal.
struct Move {
    double cost;
    std::int64_t dy, dx;
    std::int64_t x, y;
    bool operator<(const Move& other) const {
        return std::tie(cost, dy, dx) < std::tie(other.cost, other.dy, other.dx);
    }
};

// The cheapest of the candidate places that overlaps none of `others`.
std::optional<Move> cheapest(const PlacedDisplay& d, const std::vector<std::pair<std::int64_t, std::int64_t>>& candidates,
                             const Displays& others) {
    std::optional<Move> best;
    for (auto [x, y] : candidates) {
        PlacedDisplay moved = d;
        moved.x = x, moved.y = y;
        if (std::any_of(others.begin(), others.end(), [&](const PlacedDisplay& o) { return overlapping(moved, o); }))
            continue;
        auto dx = std::llabs(x - d.x), dy = std::llabs(y - d.y);
        // The max with 1 keeps a zero size from dividing by zero; moving a 1920×1080 display 960
        // right and 540 down costs 0.5 + 0.5 = 1.
        Move move{static_cast<double>(dx) / static_cast<double>(std::max<std::int64_t>(d.width, 1)) +
                      static_cast<double>(dy) / static_cast<double>(std::max<std::int64_t>(d.height, 1)),
                  dy, dx, x, y};
        if (!best || move < *best) best = move;
    }
    // Empty when every candidate overlaps one of `others`.
    return best;
}

// Places just clear of the settled displays: the display's own coordinates
// crossed with every edge it could stand against.
std::vector<std::pair<std::int64_t, std::int64_t>> clearPlaces(const PlacedDisplay& d, const Displays& settled) {
    // Keeping the display's own x or y lets it move along one axis only; with one settled display
    // this gives 3×3 = 9 candidates.
    std::vector<std::int64_t> xs{d.x}, ys{d.y};
    for (const auto& s : settled) {
        xs.push_back(s.x - d.width);
        xs.push_back(s.x + s.width);
        ys.push_back(s.y - d.height);
        ys.push_back(s.y + s.height);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> places;
    for (auto x : xs)
        for (auto y : ys) places.emplace_back(x, y);
    return places;
}

// Places against one side of another display, sliding as little as needed.
std::vector<std::pair<std::int64_t, std::int64_t>> contactPlaces(const PlacedDisplay& d, const Displays& others) {
    std::vector<std::pair<std::int64_t, std::int64_t>> places;
    for (const auto& o : others) {
        // The clamp keeps at least one unit of shared edge: for o at y 0 of height 1080 and d of
        // height 1200 at y 2000, alongY becomes 1079, so they share row 1079 and count as
        // touching.
        auto alongY = std::clamp(d.y, o.y - d.height + 1, o.y + o.height - 1);
        auto alongX = std::clamp(d.x, o.x - d.width + 1, o.x + o.width - 1);
        places.emplace_back(o.x - d.width, alongY);
        places.emplace_back(o.x + o.width, alongY);
        places.emplace_back(alongX, o.y - d.height);
        places.emplace_back(alongX, o.y + o.height);
    }
    return places;
}

}  // namespace

bool overlapping(const PlacedDisplay& a, const PlacedDisplay& b) {
    if (mirrored(a, b)) return false;
    return rangesShare(a.x, a.width, b.x, b.width) && rangesShare(a.y, a.height, b.y, b.height);
}

bool touching(const PlacedDisplay& a, const PlacedDisplay& b) {
    bool sideBySide = (a.x + a.width == b.x || b.x + b.width == a.x) && rangesShare(a.y, a.height, b.y, b.height);
    bool stacked = (a.y + a.height == b.y || b.y + b.height == a.y) && rangesShare(a.x, a.width, b.x, b.width);
    return sideBySide || stacked || mirrored(a, b);
}

void separate(Displays& displays, const std::vector<std::uint64_t>& placed) {
    if (displays.size() < 2) return;
    // With no placed displays, the first one is the only anchor.
    auto isPlaced = [&](const PlacedDisplay& d) {
        return placed.empty() ? d.id == displays.front().id
                              : std::find(placed.begin(), placed.end(), d.id) != placed.end();
    };
    Displays settled, rest;
    for (const auto& d : displays) (isPlaced(d) ? settled : rest).push_back(d);
    if (settled.empty()) return;  // nothing to measure against

    auto distance = [&](const PlacedDisplay& d) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const auto& s : settled) nearest = std::min(nearest, gap(d, s));
        return nearest;
    };
    // Stable, so displays at equal distance keep their given order; nearer ones claim clear places
    // first.
    std::stable_sort(rest.begin(), rest.end(),
                     [&](const PlacedDisplay& a, const PlacedDisplay& b) { return distance(a) < distance(b); });

    // No overlaps: each display in turn clears those already settled.
    for (auto& d : rest) {
        bool clear = std::none_of(settled.begin(), settled.end(), [&](const PlacedDisplay& s) { return overlapping(d, s); });
        // A display with no clear candidate stays where it is, overlapping, and still becomes
        // settled.
        if (!clear)
            if (auto move = cheapest(d, clearPlaces(d, settled), settled)) d.x = move->x, d.y = move->y;
        settled.push_back(d);
    }

    // Contact: the displays form one arrangement. What the placed displays
    // reach through touching edges stays; every group apart from it moves
    // whole, the least distance that brings one of its displays against it.
    std::set<std::uint64_t> joined;
    // Adds to `group` everything linked to `from` through touching or overlapping, repeating until
    // a pass adds nothing, so chains of any length are followed.
    auto reach = [&](std::set<std::uint64_t>& group, const std::set<std::uint64_t>& from) {
        group.insert(from.begin(), from.end());
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& d : settled) {
                if (group.contains(d.id)) continue;
                for (const auto& o : settled)
                    if (group.contains(o.id) && (touching(d, o) || overlapping(d, o))) {
                        group.insert(d.id);
                        grew = true;
                        break;
                    }
            }
        }
    };
    // Only the first placed display seeds the arrangement; other placed displays join it only
    // through contact.
    reach(joined, {placed.empty() ? displays.front().id : placed.front()});
    while (joined.size() < settled.size()) {
        // The group apart nearest to the arrangement.
        const PlacedDisplay* nearest = nullptr;
        double nearestGap = std::numeric_limits<double>::infinity();
        for (const auto& d : settled) {
            if (joined.contains(d.id)) continue;
            for (const auto& o : settled)
                if (joined.contains(o.id) && gap(d, o) < nearestGap) nearestGap = gap(d, o), nearest = &d;
        }
        std::set<std::uint64_t> group;
        reach(group, {nearest->id});
        Displays arrangement, moving;
        // The arrangement here also holds groups not yet joined, so the moving group must clear
        // them too.
        for (const auto& d : settled) (joined.contains(d.id) ? arrangement : (group.contains(d.id) ? moving : arrangement)).push_back(d);
        // Each of the group's displays against each side of the arrangement's.
        std::optional<Move> best;
        for (const auto& d : moving) {
            Displays joinedOnly;
            for (const auto& o : settled)
                if (joined.contains(o.id)) joinedOnly.push_back(o);
            // Contact places come only from joined displays, but the group's shifted copy is
            // checked against every display outside it.
            for (auto [x, y] : contactPlaces(d, joinedOnly)) {
                auto dx = x - d.x, dy = y - d.y;
                bool clear = true;
                for (const auto& m : moving) {
                    PlacedDisplay shifted = m;
                    shifted.x += dx, shifted.y += dy;
                    for (const auto& o : arrangement) clear = clear && !overlapping(shifted, o);
                }
                if (!clear) continue;
                auto adx = std::llabs(dx), ady = std::llabs(dy);
                // Here x and y carry the offset; the cost is scaled by the display whose edge
                // meets, not by the group as a whole.
                Move move{static_cast<double>(adx) / static_cast<double>(std::max<std::int64_t>(d.width, 1)) +
                              static_cast<double>(ady) / static_cast<double>(std::max<std::int64_t>(d.height, 1)),
                          ady, adx, dx, dy};
                if (!best || move < *best) best = move;
            }
        }
        if (best)
            for (auto& d : settled)
                if (group.contains(d.id)) d.x += best->x, d.y += best->y;
        // The group joins even when no move was found, left where it is, so each pass grows
        // `joined` and the loop ends.
        joined.insert(group.begin(), group.end());
        if (best) {
            // A moved group may now touch displays still apart, so reach runs again from the whole
            // arrangement.
            auto seeds = joined;
            reach(joined, seeds);
        }
    }

    // Results go back by id, keeping the order of `displays`.
    for (auto& d : displays)
        for (const auto& s : settled)
            if (s.id == d.id) d = s;
}

// `named` is walked in order, and each display that overlaps none kept before it counts as placed;
// a later overlapping one is dropped and moved like any other. Only the ids pass on: separate
// measures from the positions in `displays`.
void settle(std::vector<PlacedDisplay>& displays, const std::vector<PlacedDisplay>& named) {
    std::vector<std::uint64_t> placed;
    std::vector<PlacedDisplay> kept;
    for (const auto& b : named) {
        if (std::any_of(kept.begin(), kept.end(), [&](const PlacedDisplay& k) { return overlapping(b, k); })) continue;
        kept.push_back(b);
        placed.push_back(b.id);
    }
    separate(displays, placed);
}

}  // namespace halvane::host
