#pragma once
// The steps every desktop takes between the changes of one display
// configuration and what it sends its display server: the displays the
// change did not place make room for those it did, a main display is chosen,
// and the layout space gets its top-left corner.
#include <cstdint>
#include <utility>
#include <vector>

namespace halvane::host {

// A display as a change leaves it, in the main display's coordinates of
// before the change.
struct ChangedDisplay {
    std::uint64_t id = 0;
    bool on = false;
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    // The mirror set it shares a rectangle with (see PlacedDisplay).
    std::uint64_t mirrorGroup = 0;
    // The display whose picture it shows, on a desktop where a mirror set has
    // one display the desktop is shown on; 0 when it shows its own.
    std::uint64_t original = 0;
    // Shows the rectangle it showed before the change.
    bool unchanged = false;
};

// Settles the arrangement (see settle) of the displays the change leaves on.
// `displays` are in the desktop's order; the old main display keeps its place
// first. `named` are the displays the changes name, in their order (repeats
// and displays left off are passed over): those the change moved or reshaped
// are placed before those it left as they were.
void settleChange(std::vector<ChangedDisplay>& displays, std::uint64_t oldMain, const std::vector<std::uint64_t>& named);

// Moves the desktop's own targets (keyed by display, each with an x and a y)
// to where the displays settled.
template <typename Targets>
void moveSettled(const std::vector<ChangedDisplay>& displays, Targets& targets) {
    for (const auto& d : displays) {
        auto& target = targets[static_cast<typename Targets::key_type>(d.id)];
        target.x = d.x;
        target.y = d.y;
    }
}

// The main display after a change: when it moved displays (`originsMoved`), the
// first at the corner that is no mirror; else the old one (or the original it
// mirrors) while it stays on; else the first left on that is no mirror. 0 when
// nothing would be left to show the desktop.
std::uint64_t mainAfterChange(const std::vector<ChangedDisplay>& displays, std::uint64_t oldMain, bool originsMoved);

// The top-left corner of every display left on: where the layout space starts.
std::pair<std::int64_t, std::int64_t> topLeft(const std::vector<ChangedDisplay>& displays);

}  // namespace halvane::host
