// The arrangement rule of the X11 machine: after a change, the displays it did
// not place move the least distance so that none overlaps and each touches another.
#include <gtest/gtest.h>

#include "host/linux/DisplayLayout.h"

#include <ostream>

namespace halvane::host {

// Google Test finds this printer by argument-dependent lookup, so it sits in the type's own
// namespace rather than the anonymous one; failed comparisons then show each display as, for
// example, "#2 100x100+50+0".
void PrintTo(const PlacedDisplay& d, std::ostream* out) {
    *out << "#" << d.id << " " << d.width << "x" << d.height << "+" << d.x << "+" << d.y;
}

namespace {

// One row of the table: a label that is streamed into the failure message, the layout before the
// change, the ids the change placed, and the layout that separate must leave.
struct Case {
    const char* what;
    std::vector<PlacedDisplay> before;
    // Displays named here keep their rectangles; in the cases with an empty list, the first
    // display is the one that holds still.
    std::vector<std::uint64_t> placed;
    std::vector<PlacedDisplay> after;
};

TEST(DisplayLayoutTest, DisplaysMakeRoomForThoseAChangePlaced) {
    // In "below the corner", display 2 ends at x 99, not 100: a column of overlap 1 pixel wide
    // makes the two share an edge, while corner-only contact is not touching (see
    // OverlapAndContact).
    const Case cases[] = {
        {"half over: aside, the shortest way",
         {{1, 0, 0, 100, 100}, {2, 50, 0, 100, 100}}, {1},
         {{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}}},
        {"a little low: down, not aside",
         {{1, 0, 0, 100, 100}, {2, 0, 10, 100, 100}}, {1},
         {{1, 0, 0, 100, 100}, {2, 0, 100, 100, 100}}},
        {"right on top: one width aside costs one height down, and the row is kept",
         {{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1920, 1080}, {3, 1920, 0, 1920, 1080}}, {1, 2},
         {{1, 0, 0, 1920, 1080}, {2, 1920, 0, 1920, 1080}, {3, 3840, 0, 1920, 1080}}},
        {"a display that grew pushes its neighbour, which pushes the next",
         {{1, 0, 0, 200, 100}, {2, 100, 0, 100, 100}, {3, 200, 0, 100, 100}}, {1},
         {{1, 0, 0, 200, 100}, {2, 200, 0, 100, 100}, {3, 300, 0, 100, 100}}},
        {"one left apart comes back against the nearest",
         {{1, 0, 0, 100, 100}, {2, 300, 20, 100, 100}}, {1},
         {{1, 0, 0, 100, 100}, {2, 100, 20, 100, 100}}},
        {"a row left apart by a display that shrank moves up to it whole",
         {{1, 0, 0, 100, 100}, {2, 150, 0, 100, 100}, {3, 250, 0, 100, 100}}, {1},
         {{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}, {3, 200, 0, 100, 100}}},
        {"below the corner: slides up under the display, not across",
         {{1, 0, 0, 100, 100}, {2, 150, 150, 100, 100}}, {1},
         {{1, 0, 0, 100, 100}, {2, 99, 100, 100, 100}}},
        {"nothing placed: the first display holds still",
         {{1, 0, 0, 100, 100}, {2, 0, 0, 50, 50}, {3, 500, 0, 100, 100}}, {},
         {{1, 0, 0, 100, 100}, {2, -50, 0, 50, 50}, {3, 100, 0, 100, 100}}},
        {"a mirror set shares one rectangle and stays",
         {{1, 0, 0, 100, 100}, {2, 0, 0, 100, 100, 1}, {3, 100, 0, 100, 100}}, {1},
         {{1, 0, 0, 100, 100}, {2, 0, 0, 100, 100, 1}, {3, 100, 0, 100, 100}}},
        {"placed displays do not move to clear each other",
         {{1, 0, 0, 100, 100}, {2, 50, 0, 100, 100}}, {1, 2},
         {{1, 0, 0, 100, 100}, {2, 50, 0, 100, 100}}},
        {"placed displays left apart join the first one's arrangement",
         {{1, 0, 0, 100, 100}, {2, 300, 0, 100, 100}, {3, 400, 0, 100, 100}}, {1, 2},
         {{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}, {3, 200, 0, 100, 100}}},
    };
    // Each case works on a copy, because separate rewrites the vector in place and the table is
    // const.
    for (const auto& c : cases) {
        auto displays = c.before;
        separate(displays, c.placed);
        EXPECT_EQ(displays, c.after) << c.what;
    }
}

// Each pair expects at most one of overlapping and touching. A sixth field of 1 on an identical
// rectangle, the mirror row, counts as touching and not overlapping.
TEST(DisplayLayoutTest, OverlapAndContact) {
    PlacedDisplay a{1, 0, 0, 100, 100};
    struct Pair {
        PlacedDisplay b;
        // What overlapping(a, b) and touching(a, b) should return for this b against the 100×100
        // display a at the origin.
        bool overlaps, touches;
    } pairs[] = {
        {{2, 100, 0, 100, 100}, false, true},    // side by side
        {{2, 0, 100, 100, 100}, false, true},    // stacked
        {{2, 100, 100, 100, 100}, false, false}, // corner to corner only
        {{2, 99, 0, 100, 100}, true, false},
        {{2, 0, 0, 100, 100, 1}, false, true},   // a mirror of it
        {{2, 0, 0, 100, 100}, true, false},      // on top of it
        {{2, 101, 0, 100, 100}, false, false},
    };
    for (const auto& p : pairs) {
        // The streamed x,y of b identifies which pair failed, since every b has the id 2.
        EXPECT_EQ(overlapping(a, p.b), p.overlaps) << p.b.x << "," << p.b.y;
        EXPECT_EQ(touching(a, p.b), p.touches) << p.b.x << "," << p.b.y;
    }
}

}  // namespace
}  // namespace halvane::host
