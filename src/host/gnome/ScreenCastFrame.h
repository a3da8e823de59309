#pragma once
// One frame of GNOME's screen cast as PipeWire hands it over (a buffer in
// shared memory, described by the format the stream settled on and the
// buffer's chunk), turned into an image. Everything about the frame is
// checked against the memory that holds it before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "os/ScreenCapture.h"

namespace halvane::host {

// The pixel layouts a frame may come in, four bytes a pixel: where red,
// green and blue sit in each pixel (the fourth byte is alpha or unused).
enum class FrameLayout { bgrx, bgra, rgbx, rgba, xrgb, argb, xbgr, abgr };

struct ScreenCastFrame {
    FrameLayout layout = FrameLayout::bgrx;
    std::uint32_t width = 0, height = 0;  // from the negotiated format
    std::int32_t stride = 0;              // the chunk's bytes from one row to the next
    std::uint32_t offset = 0;             // where the chunk starts in the memory
    std::uint32_t size = 0;               // the chunk's bytes
    const std::uint8_t* memory = nullptr;  // the mapped buffer
    std::size_t mapped = 0;               // its bytes
};

// The largest frame believed: 32768 pixels a side, a stride of at most 8
// bytes a pixel of that side.
inline constexpr std::uint32_t kScreenCastMaxSide = 32768;

// The frame's pixels, opaque, row by row from the top; or why they cannot be
// read, in the run's language.
std::variant<os::Image, std::string> imageFromFrame(const ScreenCastFrame& frame);

}  // namespace halvane::host
