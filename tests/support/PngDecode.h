/*
 * Decodes PNG bytes, from memory or a file, through libpng's simplified API into tightly packed
 * 8-bit RGBA rows with four bytes per pixel. Any read or decode failure gives an empty optional.
 */
#pragma once
// Reads a PNG file back with libpng, as any image viewer would.
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace halvane::test {

struct DecodedPNG {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    // Address of a pixel's four bytes, with no bounds check; at width 10, pixel(2, 1) starts at (1
    // × 10 + 2) × 4 = 48.
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    }
};

inline std::optional<DecodedPNG> decodePNG(const std::vector<std::uint8_t>& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    // Set after the header is read, so that finish_read converts any input type to RGBA and
    // PNG_IMAGE_SIZE sizes the buffer for it.
    image.format = PNG_FORMAT_RGBA;
    DecodedPNG decoded{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return decoded;
}

inline std::optional<DecodedPNG> decodePNGFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodePNG(bytes);
}

}  // namespace halvane::test
