// One frame of GNOME's screen cast as the stream describes it: the format,
// the chunk and the mapped memory, all as a compositor may send them. The
// first 21 bytes are the description, the rest is the memory.
#include "host/gnome/ScreenCastFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

namespace {

template <typename T>
T take(const std::uint8_t*& data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kDescription = 1 + 4 * 5;
    if (size < kDescription) return 0;
    halvane::host::ScreenCastFrame frame;
    auto* at = data;
    frame.layout = static_cast<halvane::host::FrameLayout>(take<std::uint8_t>(at) % 8);
    frame.width = take<std::uint32_t>(at);
    frame.height = take<std::uint32_t>(at);
    frame.stride = take<std::int32_t>(at);
    frame.offset = take<std::uint32_t>(at);
    frame.size = take<std::uint32_t>(at);
    frame.memory = data + kDescription;
    frame.mapped = size - kDescription;
    auto image = halvane::host::imageFromFrame(frame);
    // An image read is whole: its size is what it says.
    if (auto* pixels = std::get_if<halvane::os::Image>(&image);
        pixels != nullptr && (pixels->width != frame.width || pixels->height != frame.height ||
                              pixels->rgba.size() != std::size_t{frame.width} * frame.height * 4))
        __builtin_trap();
    return 0;
}
