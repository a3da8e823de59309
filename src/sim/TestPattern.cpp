/*
 * Draws the simulated display's picture into an RGBA buffer: seven colour bars over the top two
 * thirds, a left-to-right grey ramp below, and, when the given lines fit, white text on a black
 * panel centred on the image. Text first goes through printable, which reduces each UTF-8 code
 * point to one byte. Then glyph maps that byte to a 5 × 7 bitmap, and Canvas::fill draws each lit
 * bitmap pixel as a scale × scale square. Canvas holds a reference to the image being built, so it
 * lives only inside renderTestPattern. Every drawing step goes through Canvas::fill, which clips
 * to the image, so nothing is written outside the buffer.
 */
#include "sim/TestPattern.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace halvane::sim {
namespace {

// A 5 × 7 font: seven rows per glyph, the leftmost pixel in bit 4.
using Glyph = std::array<std::uint8_t, 7>;

// Returned by glyph for any character outside its digits, letters and listed punctuation,
// including the '\x01' that printable writes for each non-ASCII code point.
constexpr Glyph kHollowBox = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

// Lower-case ASCII is folded to upper case first, so 'q' and 'Q' share a bitmap; digits and
// letters index their tables by offset from '0' and 'A', and everything else goes through the
// switch.
Glyph glyph(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static constexpr Glyph digits[] = {
        {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
        {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
        {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
        {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
        {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};
    static constexpr Glyph letters[] = {
        {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},
        {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},
        {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
        {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
        {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},
        {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
        {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},
        {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
        {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},
        {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
        {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},
        {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},
        {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}};
    // The range tests keep the indexes within 0–9 and 0–25, so neither table is read past its end.
    if (c >= '0' && c <= '9') return digits[c - '0'];
    if (c >= 'A' && c <= 'Z') return letters[c - 'A'];
    switch (c) {
        // A value-initialised Glyph has every row clear, so a space takes up a cell but lights no
        // pixel.
        case ' ': return {};
        case '-': return {0, 0, 0, 0x1F, 0, 0, 0};
        case '.': return {0, 0, 0, 0, 0, 0x0C, 0x0C};
        case ',': return {0, 0, 0, 0, 0x0C, 0x04, 0x08};
        case ':': return {0, 0x0C, 0x0C, 0, 0x0C, 0x0C, 0};
        case '/': return {0, 0x01, 0x02, 0x04, 0x08, 0x10, 0};
        case '(': return {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02};
        case ')': return {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08};
        case '@': return {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E};
        case '#': return {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A};
        case '+': return {0, 0x04, 0x04, 0x1F, 0x04, 0x04, 0};
        case '_': return {0, 0, 0, 0, 0, 0, 0x1F};
        case '\'': return {0x0C, 0x04, 0x08, 0, 0, 0, 0};
        case '?': return {0x0E, 0x11, 0x01, 0x02, 0x04, 0, 0x04};
        default: return kHollowBox;
    }
}

// The characters of a UTF-8 line, one per code point; code points outside
// ASCII become a character the font lacks.
std::string printable(const std::string& line) {
    std::string out;
    for (unsigned char c : line) {
        // A byte below 0x80 is ASCII and kept as is. A lead byte (top bits not 10) starts a new
        // code point and becomes '\x01', and continuation bytes (10xxxxxx) are dropped. So the two
        // bytes of "é" give a single '\x01', and a line's width in cells equals its code point
        // count.
        if (c < 0x80) out += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80) out += '\x01';
    }
    return out;
}

// Holds a reference to the image, not a copy, so it must not outlive it.
struct Canvas {
    os::Image& image;
    // Paints the half-open rectangle [x0, x1) × [y0, y1) opaque. The corners are clamped to the
    // image first, so negative or oversized coordinates are cut off, and an inverted rectangle or
    // one wholly outside the image paints nothing. Signed 64-bit coordinates let callers pass
    // values below zero, such as the text panel's margin.
    void fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::array<std::uint8_t, 3> rgb) {
        x0 = std::max<std::int64_t>(x0, 0), y0 = std::max<std::int64_t>(y0, 0);
        x1 = std::min<std::int64_t>(x1, image.width), y1 = std::min<std::int64_t>(y1, image.height);
        for (auto y = y0; y < y1; ++y)
            for (auto x = x0; x < x1; ++x) {
                // Four bytes per pixel, with rows packed one after another and no padding: pixel
                // (x, y) starts at byte (y × width + x) × 4.
                auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
                p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
            }
    }
};

}  // namespace

os::Image renderTestPattern(std::uint32_t width, std::uint32_t height, const std::vector<std::string>& lines) {
    os::Image image{width, height, {}};
    // Every byte starts at 255, so any pixel that no later step paints stays opaque white. The
    // size product is taken in size_t so that large dimensions don't wrap in 32-bit arithmetic.
    image.rgba.assign(static_cast<std::size_t>(width) * height * 4, 255);
    Canvas canvas{image};
    const std::int64_t w = width, h = height;

    // Seven colour bars over the top two thirds, a grey ramp below.
    static constexpr std::array<std::uint8_t, 3> bars[] = {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0},
                                                          {192, 0, 192},   {192, 0, 0},   {0, 0, 192}};
    // Bar edges are w·i/7 rounded down, so the seven bars tile the width exactly with no gaps;
    // with w = 700, bar 2 covers x 200 to 300, and the last bar ends at w.
    for (std::int64_t i = 0; i < 7; ++i) canvas.fill(w * i / 7, 0, w * (i + 1) / 7, h * 2 / 3, bars[i]);
    for (std::int64_t x = 0; x < w; ++x) {
        // The level runs from 0 at the left column to 255 at the right; with w = 256 it equals x.
        // The max with 1 keeps a one-pixel-wide image from dividing by zero, which gives level 0.
        auto level = static_cast<std::uint8_t>(255 * x / std::max<std::int64_t>(1, w - 1));
        canvas.fill(x, h * 2 / 3, x + 1, h, {level, level, level});
    }

    // The text: white on a black panel in the middle, as large as fits.
    std::vector<std::string> text;
    std::size_t columns = 0;
    for (const auto& line : lines) {
        text.push_back(printable(line));
        columns = std::max(columns, text.back().size());
    }
    // No lines, or only empty ones, leave the bare pattern.
    if (text.empty() || columns == 0) return image;
    const auto cols = static_cast<std::int64_t>(columns), rows = static_cast<std::int64_t>(text.size());
    const std::int64_t cellW = 6, cellH = 9;  // glyph plus spacing
    // The text block may take at most 80% of the width and 50% of the height, in whole multiples
    // of the 6 × 9 cell. For 1920 × 1080 with 20 columns and 2 rows: 1536 / 120 = 12 and 540 / 18
    // = 30, so scale is 12.
    std::int64_t scale = std::min((w * 8 / 10) / (cols * cellW), (h * 5 / 10) / (rows * cellH));
    // Text that does not fit even at one image pixel per font pixel is left out entirely rather
    // than clipped.
    if (scale < 1) return image;
    scale = std::min<std::int64_t>(scale, 16);
    const std::int64_t textW = cols * cellW * scale, textH = rows * cellH * scale;
    // The block is at most 80% of w and 50% of h, so left and top are never negative. In the
    // example above, left = (1920 − 1440) / 2 = 240 and top = (1080 − 216) / 2 = 432.
    const std::int64_t left = (w - textW) / 2, top = (h - textH) / 2;
    // The panel reaches 2·scale pixels past the text block on every side, and fill clips it at the
    // image edges.
    canvas.fill(left - 2 * scale, top - 2 * scale, left + textW + 2 * scale, top + textH + 2 * scale, {0, 0, 0});
    for (std::int64_t row = 0; row < rows; ++row) {
        const auto& line = text[static_cast<std::size_t>(row)];
        // Each line is centred on its own within the widest line's width, so a shorter line is
        // shifted right by half the width of its missing cells.
        std::int64_t lineLeft = left + (textW - static_cast<std::int64_t>(line.size()) * cellW * scale) / 2;
        for (std::size_t i = 0; i < line.size(); ++i) {
            auto g = glyph(line[i]);
            std::int64_t gx = lineLeft + static_cast<std::int64_t>(i) * cellW * scale, gy = top + row * cellH * scale;
            // Bit 4 is the leftmost pixel, so column x is tested with 0x10 shifted right by x.
            for (std::int64_t y = 0; y < 7; ++y)
                for (std::int64_t x = 0; x < 5; ++x)
                    if (g[static_cast<std::size_t>(y)] & (0x10 >> x))
                        canvas.fill(gx + x * scale, gy + y * scale, gx + (x + 1) * scale, gy + (y + 1) * scale,
                                    {255, 255, 255});
        }
    }
    return image;
}

}  // namespace halvane::sim
