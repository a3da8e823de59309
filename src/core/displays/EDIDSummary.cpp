/*
 * Reads a monitor's identity from the fixed offsets of an EDID base block. decode() and
 * serialText() both require the 128-byte size and the 8-byte header first. Both then use
 * descriptorText(), which scans the four 18-byte descriptors for a tag and decodes its text
 * through decodeTrimmed().
 */
#include "core/displays/EDIDSummary.h"

#include <algorithm>
#include <array>

#include "os/Text.h"

namespace halvane {
namespace {

constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Decodes UTF-8 (invalid sequences become U+FFFD) and trims Unicode white
// space and line ends from both ends.
std::string decodeTrimmed(std::span<const std::uint8_t> bytes) {
    auto text = os::decodedUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return std::string(os::trimmedWhiteSpace(text));
}

// The text of the last display descriptor with this tag in a base block
// (checked by the caller): up to the first line feed, decoded and trimmed.
std::optional<std::string> descriptorText(std::span<const std::uint8_t> block, std::uint8_t tag) {
    namespace L = EDIDLayout;
    // Each matching descriptor overwrites found, so the last of the four wins; absent when none
    // carries the tag.
    std::optional<std::string> found;
    for (std::size_t start : L::descriptors) {
        auto d = block.subspan(start, L::descriptorSize);
        if (d[0] != 0 || d[1] != 0 || d[3] != tag) continue;
        // Text starts at byte 5, leaving at most 13 bytes; a line feed ends it early, and
        // decodeTrimmed strips the padding around it.
        auto text = d.subspan(5);
        auto end = std::find(text.begin(), text.end(), std::uint8_t{0x0A});
        found = decodeTrimmed(text.first(static_cast<std::size_t>(end - text.begin())));
    }
    return found;
}

}  // namespace

std::optional<EDIDSummary> EDIDSummary::decode(std::span<const std::uint8_t> block) {
    namespace L = EDIDLayout;
    if (block.size() < L::baseBlockSize) return std::nullopt;
    if (!std::equal(kHeader.begin(), kHeader.end(), block.begin())) return std::nullopt;

    EDIDSummary s;
    auto id = static_cast<std::uint16_t>(block[L::manufacturer] << 8 | block[L::manufacturer + 1]);
    // The big-endian 16-bit ID holds three 5-bit fields; each plus 64 is a letter, so a field of 1
    // gives 'A' and 26 gives 'Z'.
    for (int shift : {10, 5, 0}) s.manufacturer += static_cast<char>(64 + ((id >> shift) & 0x1F));
    // Little-endian, like the serial below: bytes 0x34 0x12 give 0x1234.
    s.productCode = static_cast<std::uint16_t>(block[L::productCode] | block[L::productCode + 1] << 8);
    s.serial = static_cast<std::uint32_t>(block[L::serial]) | static_cast<std::uint32_t>(block[L::serial + 1]) << 8 |
               static_cast<std::uint32_t>(block[L::serial + 2]) << 16 | static_cast<std::uint32_t>(block[L::serial + 3]) << 24;
    s.week = block[L::week];
    // A stored byte of 33 gives year 2023.
    s.year = block[L::year] + 1990;
    s.version = std::to_string(block[L::version]) + "." + std::to_string(block[L::revision]);

    s.modelName = descriptorText(block, L::productNameTag);
    return s;
}

std::optional<std::string> EDIDSummary::serialText(std::span<const std::uint8_t> block) {
    if (block.size() < EDIDLayout::baseBlockSize || !std::equal(kHeader.begin(), kHeader.end(), block.begin()))
        return std::nullopt;
    return descriptorText(block, EDIDLayout::serialTextTag);
}

}  // namespace halvane
