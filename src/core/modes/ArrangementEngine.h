#pragma once
// Moves displays within the global desktop arrangement: against an edge of
// another display, side by side in one row, or to any set of origins. Every
// change lands in one display-configuration transaction.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/displays/DisplayModel.h"

namespace halvane {

enum class ArrangementEdge { left, right, above, below };

namespace ArrangementEdges {
// In the order user interfaces list them.
inline constexpr ArrangementEdge all[] = {ArrangementEdge::left, ArrangementEdge::right, ArrangementEdge::above,
                                          ArrangementEdge::below};
// "left", "right", "above", "below": the edge's identifier.
std::string_view rawValue(ArrangementEdge edge);
// Exactly one of the four lower-case words; anything else is no edge.
std::optional<ArrangementEdge> fromRawValue(std::string_view raw);
std::string label(ArrangementEdge edge);
std::string_view symbol(ArrangementEdge edge);
}  // namespace ArrangementEdges

// Display ID → top-left corner in global display coordinates (the main
// display's corner at (0, 0), y growing downward).
using DisplayOrigins = std::map<DisplayID, os::Point>;

namespace ArrangementEngine {

// The origin that puts a display of `size` against `edge` of `anchor`, centred
// along that edge; halves are kept.
os::Point origin(const os::Rect& size, const os::Rect& anchor, ArrangementEdge edge);

// Moves `display` against `edge` of `anchor`; only `display` moves. False for
// a display placed against itself (no transaction is begun).
bool place(const DisplayInfo& display, const DisplayInfo& anchor, ArrangementEdge edge);

// The row that tiling gives: main display first, then by left edge (stable),
// each at the running x on y = 0.
DisplayOrigins tiledOrigins(const std::vector<DisplayInfo>& displays);
bool tileHorizontally(const std::vector<DisplayInfo>& displays);

// Sets every origin of the map in one transaction, truncating coordinates
// toward zero; true only when the commit succeeds. A coordinate that is not
// finite or does not fit a 32-bit signed integer is refused before any
// transaction begins.
bool applyOrigins(const DisplayOrigins& origins);

}  // namespace ArrangementEngine
}  // namespace halvane
