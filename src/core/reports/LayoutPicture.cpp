#include "core/reports/LayoutPicture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/reports/DetailsEngine.h"
#include "core/services/L10n.h"

namespace halvane::LayoutPicture {
namespace {

// Far beyond any terminal: keeps every cell coordinate a small int whatever
// the bounds say.
constexpr double kMaxCells = 100000;
// Shrinking steps when the boxes' smallest sizes push the picture past the width.
constexpr int kShrinkSteps = 80;
constexpr double kShrinkFactor = 0.9;

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
};

// Bounds that are not finite or negative in size count as an empty point.
Rect sane(const os::Rect& r) {
    auto finite = [](double v) { return std::isfinite(v) ? std::clamp(v, -1e9, 1e9) : 0.0; };
    return {finite(r.x), finite(r.y), std::max(0.0, finite(r.width)), std::max(0.0, finite(r.height))};
}

struct Group {
    std::vector<const DisplayInfo*> members;  // the drawn display first
    Rect bounds;
    int minWidth = 0, minHeight = 0;
};

std::string shown(const std::string& text) {
    auto escaped = escapeControlCharacters(text);
    std::replace(escaped.begin(), escaped.end(), '\t', ' ');
    return escaped;
}

int columnsOf(std::string_view text) { return static_cast<int>(DetailsEngine::displayWidth(text)); }

std::string idText(const DisplayInfo& d) { return fmt::format("[{}]", d.id); }

// Mirrored displays join the display they mirror (followed to the end of a
// chain); a source that is not online, or a cycle, leaves a display alone.
std::vector<Group> groupsOf(const std::vector<DisplayInfo>& displays) {
    std::map<DisplayID, std::size_t> index;
    for (std::size_t i = 0; i < displays.size(); ++i) index.try_emplace(displays[i].id, i);
    auto rootOf = [&](std::size_t i) {
        auto at = i;
        for (std::size_t step = 0; step <= displays.size(); ++step) {
            const auto& d = displays[at];
            auto source = d.isMirrored() ? index.find(d.mirrorSource) : index.end();
            if (source == index.end() || source->second == at) return at;
            at = source->second;
        }
        return i;  // a cycle
    };
    std::vector<Group> groups;
    std::map<std::size_t, std::size_t> groupOfRoot;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        auto root = rootOf(i);
        auto [it, added] = groupOfRoot.try_emplace(root, groups.size());
        if (added) {
            groups.push_back({});
            groups.back().members.push_back(&displays[root]);
            groups.back().bounds = sane(displays[root].bounds);
        }
        if (root != i) groups[it->second].members.push_back(&displays[i]);
    }
    for (auto& g : groups) {
        for (const auto* d : g.members) g.minWidth = std::max(g.minWidth, columnsOf(idText(*d)) + 2);
        g.minHeight = static_cast<int>(g.members.size()) + 2;
    }
    return groups;
}

struct Cells {
    int column = 0, row = 0, width = 0, height = 0;
    int right() const { return column + width; }
    int bottom() const { return row + height; }
};

bool overlap(const Cells& a, const Cells& b) {
    return a.column < b.right() && b.column < a.right() && a.row < b.bottom() && b.row < a.bottom();
}

// Boxes grown to their smallest size can cover their neighbours: the later of
// two (right of, or below, the other on the desk) moves right or down until
// they no longer meet. Moves only ever go right or down, so this ends.
void separate(std::vector<Cells>& cells, const std::vector<Group>& groups) {
    const auto n = cells.size();
    const auto rounds = n * n * 4 + 8;
    for (std::size_t round = 0; round < rounds; ++round) {
        bool moved = false;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                if (i == j || !overlap(cells[i], cells[j])) continue;
                const auto& a = groups[i].bounds;
                const auto& b = groups[j].bounds;
                bool leftOf = a.right() <= b.x, above = a.bottom() <= b.y;
                if (!leftOf && !above) {
                    // Not right of or below i: j's turn comes with the pair (j, i),
                    // unless the two overlap on the desk too. Then the one whose
                    // centre lies further right (or down, whichever is more)
                    // moves on that side; of two with one centre, the later.
                    bool deskOverlap = !(b.right() <= a.x) && !(b.bottom() <= a.y);
                    if (!deskOverlap) continue;
                    double dx = (b.x + b.width / 2) - (a.x + a.width / 2), dy = (b.y + b.height / 2) - (a.y + a.height / 2);
                    bool across = std::abs(dx) >= std::abs(dy);
                    double along = across ? dx : dy;
                    if (along < 0 || (along == 0 && j < i)) continue;
                    leftOf = across;
                    above = !across;
                } else if (leftOf && above) {
                    // Diagonal neighbours: the shorter way apart.
                    leftOf = cells[i].right() - cells[j].column <= cells[i].bottom() - cells[j].row;
                    above = !leftOf;
                }
                if (leftOf) cells[j].column = cells[i].right();
                else cells[j].row = cells[i].bottom();
                moved = true;
            }
        if (!moved) return;
    }
}

int cell(double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, kMaxCells))); }

std::vector<Cells> place(const std::vector<Group>& groups, const Rect& desk, double scale) {
    std::vector<Cells> cells;
    for (const auto& g : groups) {
        int left = cell((g.bounds.x - desk.x) * scale), right = cell((g.bounds.right() - desk.x) * scale);
        int top = cell((g.bounds.y - desk.y) * scale / 2), bottom = cell((g.bounds.bottom() - desk.y) * scale / 2);
        cells.push_back({left, top, std::max(right - left, g.minWidth), std::max(bottom - top, g.minHeight)});
    }
    separate(cells, groups);
    return cells;
}

struct Glyphs {
    const char *topLeft, *topRight, *bottomLeft, *bottomRight, *horizontal, *vertical;
};

Glyphs glyphs(Style style, bool main) {
    if (style == Style::ascii) return main ? Glyphs{"#", "#", "#", "#", "=", "#"} : Glyphs{"+", "+", "+", "+", "-", "|"};
    return main ? Glyphs{"╔", "╗", "╚", "╝", "═", "║"} : Glyphs{"┌", "┐", "└", "┘", "─", "│"};
}

// One cell of the canvas: a glyph or the start of a label, which then covers
// the cells after it.
struct Slot {
    std::string text;
    int width = 1;
    bool covered = false;
};

class Canvas {
public:
    Canvas(int width, int height) : width_(width), rows_(static_cast<std::size_t>(height), std::vector<Slot>(static_cast<std::size_t>(width))) {}

    void put(int column, int row, std::string text, int width = 1) {
        auto& line = rows_[static_cast<std::size_t>(row)];
        line[static_cast<std::size_t>(column)] = {std::move(text), width, false};
        for (int k = 1; k < width; ++k) line[static_cast<std::size_t>(column + k)].covered = true;
    }

    // Each row up to `columns`; a label that would cross the edge is left out.
    std::vector<std::string> lines(int columns) const {
        std::vector<std::string> out;
        for (const auto& line : rows_) {
            std::string text;
            for (int c = 0; c < std::min(columns, width_); ++c) {
                const auto& slot = line[static_cast<std::size_t>(c)];
                if (slot.covered) continue;
                if (slot.text.empty()) text += ' ';
                else if (c + slot.width <= columns) text += slot.text;
                else text += std::string(static_cast<std::size_t>(columns - c), ' ');
            }
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out.push_back(std::move(text));
        }
        return out;
    }

private:
    int width_;
    std::vector<std::vector<Slot>> rows_;
};

// "[id] name", the name shortened with an ellipsis to fit; "[id]" alone when
// not even one column of the name would.
std::string idLine(const DisplayInfo& d, int room, Style style) {
    auto id = idText(d);
    auto name = shown(d.name);
    auto line = id + " " + name;
    if (name.empty() || columnsOf(line) <= room) return name.empty() ? id : line;
    std::string ellipsis = style == Style::ascii ? "~" : "…";
    int left = room - columnsOf(id) - 1 - columnsOf(ellipsis);
    if (left < 1) return id;
    return id + " " + DetailsEngine::leadingColumns(name, static_cast<std::size_t>(left)) + ellipsis;
}

std::vector<std::string> labels(const Group& g, int room, int rowsFree, Style style) {
    bool ascii = style == Style::ascii;
    std::vector<std::string> lines;
    for (const auto* d : g.members) lines.push_back(idLine(*d, room, style));
    const auto& drawn = *g.members.front();
    auto size = fmt::format("{}{}{}", static_cast<long long>(g.bounds.width), ascii ? "x" : "×",
                            static_cast<long long>(g.bounds.height));
    auto degrees = fmt::format("{}{}", static_cast<int>(drawn.rotation), ascii ? " deg" : "°");
    auto together = size + (ascii ? ", " : " · ") + degrees;
    auto fits = [&](const std::string& text) { return columnsOf(text) <= room; };
    if (fits(together)) {
        lines.push_back(together);
    } else {
        if (fits(size)) lines.push_back(size);
        if (fits(degrees)) lines.push_back(degrees);
    }
    std::vector<std::string> tags;
    if (std::any_of(g.members.begin(), g.members.end(), [](const DisplayInfo* d) { return d->isMain; }))
        tags.push_back(L10n::t("主屏", "main"));
    if (g.members.size() > 1) tags.push_back(L10n::t("镜像", "mirrored"));
    if (!tags.empty()) {
        std::string tagLine;
        for (const auto& t : tags) tagLine += (tagLine.empty() ? "" : (ascii ? ", " : " · ")) + t;
        if (fits(tagLine)) lines.push_back(tagLine);
    }
    if (static_cast<int>(lines.size()) > rowsFree) lines.resize(static_cast<std::size_t>(std::max(rowsFree, 0)));
    return lines;
}

void drawBox(Canvas& canvas, const Group& g, const Cells& at, Style style) {
    bool main = std::any_of(g.members.begin(), g.members.end(), [](const DisplayInfo* d) { return d->isMain; });
    auto glyph = glyphs(style, main);
    int right = at.right() - 1, bottom = at.bottom() - 1;
    for (int c = at.column + 1; c < right; ++c) {
        canvas.put(c, at.row, glyph.horizontal);
        canvas.put(c, bottom, glyph.horizontal);
    }
    for (int r = at.row + 1; r < bottom; ++r) {
        canvas.put(at.column, r, glyph.vertical);
        canvas.put(right, r, glyph.vertical);
    }
    canvas.put(at.column, at.row, glyph.topLeft);
    canvas.put(right, at.row, glyph.topRight);
    canvas.put(at.column, bottom, glyph.bottomLeft);
    canvas.put(right, bottom, glyph.bottomRight);

    // One column of margin on each side when the widest ID still fits beside it.
    int inside = at.width - 2;
    int margin = inside >= g.minWidth - 2 + 2 ? 1 : 0;
    int room = inside - 2 * margin;
    int rows = at.height - 2;
    auto lines = labels(g, room, rows, style);
    int top = at.row + 1 + (rows - static_cast<int>(lines.size())) / 2;
    for (std::size_t k = 0; k < lines.size(); ++k)
        canvas.put(at.column + 1 + margin, top + static_cast<int>(k), lines[k], columnsOf(lines[k]));
}

}  // namespace

Picture draw(const std::vector<DisplayInfo>& displays, int columns, Style style) {
    Picture picture;
    columns = std::max(columns, 1);
    if (displays.empty()) return picture;
    auto groups = groupsOf(displays);

    Rect desk = groups.front().bounds;
    double right = desk.right(), bottom = desk.bottom();
    for (const auto& g : groups) {
        desk.x = std::min(desk.x, g.bounds.x);
        desk.y = std::min(desk.y, g.bounds.y);
        right = std::max(right, g.bounds.right());
        bottom = std::max(bottom, g.bounds.bottom());
    }
    double spanX = std::max(right - desk.x, 1.0), spanY = std::max(bottom - desk.y, 1.0);

    // The largest scale at which the desk fits the width and the height
    // ceiling; smaller while the boxes' smallest sizes push it past the width.
    double scale = std::min(columns / spanX, 2.0 * kMaxRows / spanY);
    auto cells = place(groups, desk, scale);
    auto widthOf = [](const std::vector<Cells>& cs) {
        int w = 0;
        for (const auto& c : cs) w = std::max(w, c.right());
        return w;
    };
    for (int step = 0; step < kShrinkSteps && widthOf(cells) > columns; ++step) {
        scale *= kShrinkFactor;
        cells = place(groups, desk, scale);
    }

    picture.width = widthOf(cells);
    for (const auto& c : cells) picture.height = std::max(picture.height, c.bottom());
    picture.cut = picture.width > columns;
    Canvas canvas(picture.width, picture.height);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        drawBox(canvas, groups[i], cells[i], style);
        Box box{{}, cells[i].column, cells[i].row, cells[i].width, cells[i].height};
        for (const auto* d : groups[i].members) box.displays.push_back(d->id);
        picture.boxes.push_back(std::move(box));
    }
    picture.lines = canvas.lines(columns);
    return picture;
}

}  // namespace halvane::LayoutPicture
