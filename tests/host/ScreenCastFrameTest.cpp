// A frame of GNOME's screen cast as PipeWire hands it over, turned into an
// image: each pixel layout, padded rows and a chunk that starts into its
// buffer; and frames whose size, stride or chunk do not fit their memory,
// refused before anything is allocated for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/gnome/ScreenCastFrame.h"

namespace halvane::host {
namespace {

// A 3 × 2 frame in `layout`, each row padded to `stride` bytes, after
// `offset` bytes of something else; pixel (x, y) is red 10x+y, green 100,
// blue 200, with 0x7F in the fourth byte.
struct Painted {
    // The frame's `memory` pointer aims into this vector's heap buffer. Returning a Painted moves
    // the vector, and a vector's move keeps the same buffer, so the pointer stays valid in the
    // caller.
    std::vector<std::uint8_t> memory;
    ScreenCastFrame frame;
};

// Builds the frame byte by byte. It picks where each channel sits for the layout, fills the rows
// at the given offset and stride, and then describes that memory in a ScreenCastFrame.
Painted painted(FrameLayout layout, std::int32_t stride, std::uint32_t offset) {
    struct Places {
        int red, green, blue, other;
    };
    // Byte positions within a 4-byte pixel. For bgrx, red is byte 2, green byte 1 and blue byte 0,
    // and the fourth byte (padding or alpha) is byte 3. Each x/a pair shares a layout because only
    // that byte's meaning differs.
    Places places{};
    switch (layout) {
        case FrameLayout::bgrx:
        case FrameLayout::bgra: places = {2, 1, 0, 3}; break;
        case FrameLayout::rgbx:
        case FrameLayout::rgba: places = {0, 1, 2, 3}; break;
        case FrameLayout::xrgb:
        case FrameLayout::argb: places = {1, 2, 3, 0}; break;
        case FrameLayout::xbgr:
        case FrameLayout::abgr: places = {3, 2, 1, 0}; break;
    }
    Painted p;
    // Every byte starts as 0xEE, so the offset prefix and each row's padding hold a value no
    // painted pixel has. With stride 16, bytes 12–15 of each row stay 0xEE, and a reader that
    // ignored the stride would show them.
    p.memory.assign(offset + static_cast<std::size_t>(stride) * 2, 0xEE);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) {
            // Pixel address is offset + y·stride + x·4. For offset 8 and stride 12, pixel (2, 1)
            // starts at 8 + 12 + 8 = 28.
            auto* pixel = p.memory.data() + offset + y * static_cast<std::uint32_t>(stride) + x * 4;
            // 10x + y gives each of the six pixels its own red: (0,0)=0, (2,1)=21. A pixel read
            // from the wrong place therefore shows up.
            pixel[places.red] = static_cast<std::uint8_t>(10 * x + y);
            pixel[places.green] = 100;
            pixel[places.blue] = 200;
            // 0x7F sits where alpha or padding goes. The test expects 0xFF in every case, so this
            // byte never reaches the image's alpha.
            pixel[places.other] = 0x7F;
        }
    // The chunk's size is two whole strides counted from the offset. The final field is the whole
    // vector, prefix included, so the offset lies inside the memory.
    p.frame = {layout, 3, 2, stride, offset, static_cast<std::uint32_t>(stride) * 2, p.memory.data(), p.memory.size()};
    return p;
}

TEST(ScreenCastFrame, EveryLayoutPaddingAndOffsetGiveTheSameOpaquePixels) {
    struct Case {
        FrameLayout layout;
        std::int32_t stride;
        std::uint32_t offset;
    };
    // Each layout appears once. Stride 12 is a tight 3 × 4-byte row, while 16 and 20 add padding.
    // Offsets run from 0 to 64, so the same six pixels must come out of every combination.
    const Case cases[] = {
        {FrameLayout::bgrx, 12, 0}, {FrameLayout::bgra, 16, 0},  {FrameLayout::rgbx, 12, 8}, {FrameLayout::rgba, 20, 4},
        {FrameLayout::xrgb, 12, 0}, {FrameLayout::argb, 16, 64}, {FrameLayout::xbgr, 12, 0}, {FrameLayout::abgr, 12, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("layout " + std::to_string(static_cast<int>(c.layout)) + ", stride " + std::to_string(c.stride) +
                     ", offset " + std::to_string(c.offset));
        auto p = painted(c.layout, c.stride, c.offset);
        auto result = imageFromFrame(p.frame);
        // On failure, the reason string that imageFromFrame returned instead of an image is
        // printed.
        ASSERT_TRUE(std::holds_alternative<os::Image>(result)) << std::get<std::string>(result);
        const auto& image = std::get<os::Image>(result);
        ASSERT_EQ(image.width, 3u);
        ASSERT_EQ(image.height, 2u);
        // The image is tightly packed RGBA, 3 × 2 × 4 = 24 bytes, with none of the frame's padding
        // or offset carried over.
        ASSERT_EQ(image.rgba.size(), 3u * 2u * 4u);
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 3; ++x) {
                const auto* pixel = image.rgba.data() + (y * 3 + x) * 4;
                EXPECT_EQ(pixel[0], 10 * x + y) << x << "," << y;
                EXPECT_EQ(pixel[1], 100) << x << "," << y;
                EXPECT_EQ(pixel[2], 200) << x << "," << y;
                // Opaque for all eight layouts, including those whose fourth byte held 0x7F as
                // alpha.
                EXPECT_EQ(pixel[3], 0xFF) << x << "," << y;
            }
    }
}

TEST(ScreenCastFrame, FramesThatDoNotFitTheirMemoryAreRefusedWithTheirReason) {
    // Where the last row may end: the chunk's last byte, not the stride's.
    auto tight = painted(FrameLayout::bgrx, 16, 0);
    // Stride 16 but a chunk of 28 bytes. The second row starts at 16 and needs only 12 bytes of
    // pixels, so the chunk ends exactly at its last pixel byte and the frame must be accepted.
    tight.frame.size = 16 + 12;
    EXPECT_TRUE(std::holds_alternative<os::Image>(imageFromFrame(tight.frame)));

    struct Case {
        const char* what;
        void (*spoil)(ScreenCastFrame&);
        const char* reason;
    };
    // Each case spoils one field of a valid 3 × 2 bgrx frame (stride 12, offset 0, a 24-byte chunk
    // in 24 bytes of memory). It names a fragment the reason must contain. The 23-byte chunk is
    // one byte short of the second row. Offset 4 pushes the 24-byte chunk to end at 28. Offset
    // 0xFFFFFFF0 plus 24 passes 2^32.
    const Case cases[] = {
        {"no width", [](ScreenCastFrame& f) { f.width = 0; }, "size of 0×2"},
        {"no height", [](ScreenCastFrame& f) { f.height = 0; }, "size of 3×0"},
        {"a side beyond 32768", [](ScreenCastFrame& f) { f.width = 40000; }, "size of 40000×2"},
        {"a huge side and a stride to match",
         [](ScreenCastFrame& f) {
             // Both sides are within the limit and the stride equals a row. Such a frame needs
             // 131072 × 32768 = 2^32 bytes, so only the buffer-size check may refuse it.
             f.width = 32768;
             f.height = 32768;
             f.stride = 32768 * 4;
         },
         "larger than its buffer"},
        {"a stride shorter than a row", [](ScreenCastFrame& f) { f.stride = 11; }, "stride of 11"},
        {"a bottom-up stride", [](ScreenCastFrame& f) { f.stride = -12; }, "stride of -12"},
        {"a stride beyond any row", [](ScreenCastFrame& f) { f.stride = 32768 * 8 + 4; }, "stride of 262148"},
        {"a chunk shorter than the frame", [](ScreenCastFrame& f) { f.size = 12 + 11; }, "larger than its buffer"},
        {"a chunk beyond the memory", [](ScreenCastFrame& f) { f.offset = 4; }, "larger than its buffer"},
        {"an offset that wraps", [](ScreenCastFrame& f) { f.offset = 0xFFFFFFF0u; }, "larger than its buffer"},
        {"no memory", [](ScreenCastFrame& f) { f.memory = nullptr; }, "not in shared memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh frame for each case, so one case's spoil never carries into the next.
        auto p = painted(FrameLayout::bgrx, 12, 0);
        c.spoil(p.frame);
        auto result = imageFromFrame(p.frame);
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_NE(std::get<std::string>(result).find(c.reason), std::string::npos) << std::get<std::string>(result);
        // Besides its own reason, every refusal starts with this common prefix (rfind at position
        // 0 tests the start only).
        EXPECT_EQ(std::get<std::string>(result).rfind("the screen cast's frame cannot be read: ", 0), 0u);
    }
}

}  // namespace
}  // namespace halvane::host
