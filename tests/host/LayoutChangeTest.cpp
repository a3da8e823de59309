// The steps every desktop takes between a configuration's changes and what it
// sends: which displays keep their places while the others make room, and
// which display is main afterwards.
#include <gtest/gtest.h>

#include "host/linux/LayoutChange.h"

namespace halvane::host::layout_change_test {
namespace {

using Place = std::pair<std::int64_t, std::int64_t>;

Place placeOf(const ChangedDisplay& d) { return {d.x, d.y}; }

ChangedDisplay at(std::uint64_t id, std::int64_t x, std::int64_t y, std::uint64_t original = 0, bool on = true) {
    ChangedDisplay d{id, on, x, y, 100, 100};
    d.original = original;
    return d;
}

TEST(LayoutChangeTest, TheMainDisplayAfterAChange) {
    struct Case {
        const char* what;
        std::vector<ChangedDisplay> displays;
        std::uint64_t oldMain;
        bool originsMoved;
        std::uint64_t main;
    } cases[] = {
        {"moved: the one at the corner, though the old one stays on",
         {at(1, -100, 0), at(2, 0, 0)}, 1, true, 2},
        {"moved: a mirror at the corner is passed over for its original's place",
         {at(1, 100, 0), at(2, 0, 0, 3), at(3, 0, 0)}, 1, true, 3},
        {"moved, none at the corner: the old one", {at(1, 100, 0), at(2, 200, 0)}, 2, true, 2},
        {"not moved: the old one, wherever it stands", {at(1, 0, 0), at(2, 100, 0)}, 2, false, 2},
        {"the old one now mirrors: its original", {at(1, 0, 0), at(2, 0, 0, 1)}, 2, false, 1},
        {"the old one off: the first on that is no mirror",
         {at(1, 0, 0, 0, false), at(2, 100, 0, 3), at(3, 100, 0)}, 1, false, 3},
        {"nothing left on", {at(1, 0, 0, 0, false)}, 1, false, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(mainAfterChange(c.displays, c.oldMain, c.originsMoved), c.main) << c.what;
}

TEST(LayoutChangeTest, WhatTheChangeMovedKeepsItsPlaceBeforeWhatItNamedUnchanged) {
    // 2 was named first but stands as it stood; 3 was moved onto it.
    std::vector<ChangedDisplay> displays = {at(1, 0, 0), at(2, 100, 0), at(3, 100, 0), at(4, 0, 100, 0, false)};
    displays[1].unchanged = true;
    settleChange(displays, 1, {2, 3, 4, 3});
    EXPECT_EQ(placeOf(displays[0]), Place(0, 0));
    EXPECT_EQ(placeOf(displays[2]), Place(100, 0));
    EXPECT_EQ(placeOf(displays[1]), Place(200, 0));
    // A display left off is not laid out.
    EXPECT_EQ(placeOf(displays[3]), Place(0, 100));
}

TEST(LayoutChangeTest, TheLayoutSpaceStartsAtTheTopLeftOfTheDisplaysLeftOn) {
    EXPECT_EQ(topLeft({at(1, -100, 50), at(2, 0, -20), at(3, -500, -500, 0, false)}), Place(-100, -20));
}

}  // namespace
}  // namespace halvane::host::layout_change_test
