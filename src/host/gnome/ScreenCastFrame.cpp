/*
 * Turns one mapped PipeWire buffer, described by a ScreenCastFrame, into an opaque RGBA image. It
 * first rejects implausible sizes, unmapped memory, a stride outside [width × 4,
 * kScreenCastMaxSide × 8] and a chunk that overruns its rows or its mapping. Then it copies each
 * pixel, picking the red, green and blue bytes at the positions its layout gives. Each rejection
 * comes back as a localized sentence.
 */
#include "host/gnome/ScreenCastFrame.h"

#include "os/Messages.h"

namespace halvane::host {
namespace {

// Byte positions of each colour within a four-byte pixel.
struct Offsets {
    int red, green, blue;
};

Offsets offsetsOf(FrameLayout layout) {
    switch (layout) {
        case FrameLayout::bgrx:
        case FrameLayout::bgra: return {2, 1, 0};
        case FrameLayout::rgbx:
        case FrameLayout::rgba: return {0, 1, 2};
        case FrameLayout::xrgb:
        // In xRGB or ARGB, byte 0 is the unused or alpha byte, so red sits at 1.
        case FrameLayout::argb: return {1, 2, 3};
        case FrameLayout::xbgr:
        case FrameLayout::abgr: return {3, 2, 1};
    }
    // Reached only for a value outside the enum. It reads such a value as BGR.
    return {2, 1, 0};
}

std::string unreadable(const std::string& zh, const std::string& en) {
    return os::localized("屏幕录制的画面无法读取：" + zh, "the screen cast's frame cannot be read: " + en);
}

}  // namespace

std::variant<os::Image, std::string> imageFromFrame(const ScreenCastFrame& frame) {
    auto size = std::to_string(frame.width) + "×" + std::to_string(frame.height);
    if (frame.width == 0 || frame.height == 0 || frame.width > kScreenCastMaxSide || frame.height > kScreenCastMaxSide)
        return unreadable("尺寸 " + size + " 不可信", "a size of " + size + " is not believable");
    if (frame.memory == nullptr) return unreadable("缓冲区不在共享内存中", "its buffer is not in shared memory");
    // Computed in 64 bits, so even the largest width of 32768 gives 131072 bytes without overflow.
    const std::uint64_t row = std::uint64_t{frame.width} * 4;
    if (frame.stride < 0 || static_cast<std::uint64_t>(frame.stride) < row ||
        static_cast<std::uint64_t>(frame.stride) > std::uint64_t{kScreenCastMaxSide} * 8)
        return unreadable("行距 " + std::to_string(frame.stride) + " 不适合宽度 " + std::to_string(frame.width),
                          "a stride of " + std::to_string(frame.stride) + " does not fit a width of " +
                              std::to_string(frame.width));
    // The last row ends within the chunk, and the chunk within the memory.
    const std::uint64_t needed = static_cast<std::uint64_t>(frame.stride) * (frame.height - 1) + row;
    if (needed > frame.size || std::uint64_t{frame.offset} + frame.size > frame.mapped)
        return unreadable("画面比它的缓冲区大", "the frame is larger than its buffer");

    os::Image image;
    image.width = frame.width;
    image.height = frame.height;
    image.rgba.resize(static_cast<std::size_t>(row) * frame.height);
    auto [red, green, blue] = offsetsOf(frame.layout);
    auto* to = image.rgba.data();
    const auto* base = frame.memory + frame.offset;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        const auto* from = base + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.stride);
        for (std::uint32_t x = 0; x < frame.width; ++x, from += 4, to += 4) {
            to[0] = from[red];
            to[1] = from[green];
            to[2] = from[blue];
            // Alpha is forced opaque whatever the source's fourth byte holds.
            to[3] = 0xFF;
        }
    }
    return image;
}

}  // namespace halvane::host
