#pragma once
// The arrangement rule of the desktop: displays never overlap, and each one
// touches another along an edge. After a change places some displays, the
// others move by the least distance that keeps the rule.
#include <cstdint>
#include <vector>

namespace halvane::host {

struct PlacedDisplay {
    std::uint64_t id = 0;
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    // Displays of one mirror set share a rectangle and a group (the original's
    // ID); 0 is a group of its own.
    std::uint64_t mirrorGroup = 0;
    friend bool operator==(const PlacedDisplay&, const PlacedDisplay&) = default;
};

// Whether two displays share pixels; the displays of one mirror set do not
// count as overlapping.
bool overlapping(const PlacedDisplay& a, const PlacedDisplay& b);
// Whether two displays share a stretch of edge (a corner alone is not
// enough); a mirror set's displays touch each other.
bool touching(const PlacedDisplay& a, const PlacedDisplay& b);

// Moves every display not in `placed` the least distance that leaves no two
// overlapping; then each group of displays standing apart from the first
// placed display's moves whole, the least distance that brings it against
// that arrangement (placed displays too, when a layout leaves them apart). Distance is measured in the display's own size
// (|dx| / width + |dy| / height): moving one width aside costs as much as one
// height down, and on a tie a display keeps to its row. The displays in
// `placed` (or, when none is, the first) are not moved to clear overlaps; the
// others are settled in order of their distance from those.
void separate(std::vector<PlacedDisplay>& displays, const std::vector<std::uint64_t>& placed);

// Settles the arrangement after a change. `named` are the displays the change
// placed, those it moved or reshaped first: each keeps its place unless it
// would overlap one kept before it (a layout worked out from what another
// client has since changed), and then makes room like the others.
void settle(std::vector<PlacedDisplay>& displays, const std::vector<PlacedDisplay>& named);

}  // namespace halvane::host
