#pragma once
// The window server's private mode description: one 212-byte little-endian
// record per entry of a display's mode table. Every machine serves its modes in
// this form and the core decodes it.
#include <cstddef>
#include <cstdint>

namespace halvane::os::ModeRecord {

namespace Layout {
inline constexpr std::size_t size = 212;
inline constexpr std::size_t number = 0;
inline constexpr std::size_t flags = 4;
inline constexpr std::size_t width = 8;
inline constexpr std::size_t height = 12;
inline constexpr std::size_t refreshRate = 36;
inline constexpr std::size_t dpi = 40;
inline constexpr std::size_t selfLength = 184;
inline constexpr std::size_t pixelWidth = 200;
inline constexpr std::size_t pixelHeight = 204;
inline constexpr std::size_t scale = 208;
}  // namespace Layout

struct Fields {
    std::int32_t number = 0;
    std::uint32_t flags = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t refreshRate = 0;  // whole hertz
    std::uint32_t dpi = 72;
    std::uint32_t selfLength = static_cast<std::uint32_t>(Layout::size);
    std::uint32_t pixelWidth = 0, pixelHeight = 0;
    float scale = 1.0f;
};

// Writes the record into `record`, which holds at least Layout::size bytes;
// the bytes of no field are zero.
void encode(const Fields& fields, std::uint8_t* record);

}  // namespace halvane::os::ModeRecord
