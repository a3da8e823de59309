#pragma once
// The identity a monitor gives in its EDID base block: maker, product, unit,
// date of manufacture, EDID version and product name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halvane {

struct EDIDSummary {
    std::string manufacturer;  // three letters, the PNP ID
    std::uint16_t productCode = 0;
    std::uint32_t serial = 0;
    int week = 0;
    int year = 0;
    std::string version;  // "1.4"
    std::optional<std::string> modelName;

    // Absent when the block is shorter than 128 bytes or lacks the header.
    static std::optional<EDIDSummary> decode(std::span<const std::uint8_t> block);
    // The unit's serial text (the last serial-number descriptor, decoded and
    // trimmed like the product name), which tells apart units whose numeric
    // serial the maker left 0 or a placeholder; absent without one or when
    // the block is not an EDID base block.
    static std::optional<std::string> serialText(std::span<const std::uint8_t> block);

    friend bool operator==(const EDIDSummary&, const EDIDSummary&) = default;
};

namespace EDIDLayout {
inline constexpr std::size_t baseBlockSize = 128;
inline constexpr std::size_t manufacturer = 8;
inline constexpr std::size_t productCode = 10;
inline constexpr std::size_t serial = 12;
inline constexpr std::size_t week = 16;
inline constexpr std::size_t year = 17;
inline constexpr std::size_t version = 18;
inline constexpr std::size_t revision = 19;
inline constexpr std::size_t descriptors[] = {54, 72, 90, 108};
inline constexpr std::size_t descriptorSize = 18;
inline constexpr std::uint8_t productNameTag = 0xFC;
inline constexpr std::uint8_t serialTextTag = 0xFF;
}  // namespace EDIDLayout

}  // namespace halvane
