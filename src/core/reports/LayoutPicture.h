#pragma once
// The arrangement of the online displays as a picture for a terminal: one box
// per display, to scale and in its place, labelled with its ID, name,
// resolution and rotation. A pure function of the displays and a width, so it
// draws the same on every machine.
#include <string>
#include <vector>

#include "core/displays/DisplayModel.h"

namespace halvane::LayoutPicture {

enum class Style { unicode, ascii };

// One box, in character cells with its border: `column` and `row` count from
// the picture's top-left corner (0, 0).
struct Box {
    // The display drawn first, then those that mirror it (they share the box).
    std::vector<DisplayID> displays;
    int column = 0, row = 0, width = 0, height = 0;

    friend bool operator==(const Box&, const Box&) = default;
};

struct Picture {
    // No line is wider than the columns asked for (in display columns), and
    // none ends in a space.
    std::vector<std::string> lines;
    std::vector<Box> boxes;
    // The cells the boxes take; wider than the columns asked for only when
    // the boxes' smallest sizes did not fit, and the lines are then cut there.
    int width = 0, height = 0;
    bool cut = false;
};

// The tallest picture, in rows, before boxes grow to hold their labels.
inline constexpr int kMaxRows = 24;

// Every display gets a box at least big enough for its ID ("[12]"), mirrored
// displays one box for the set. A cell counts as twice as tall as it is wide.
// The labels speak the current language.
Picture draw(const std::vector<DisplayInfo>& displays, int columns, Style style);

}  // namespace halvane::LayoutPicture
