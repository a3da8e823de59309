#include "host/linux/Edid.h"

#include <array>
#include <cstdio>

namespace halvane::host {
namespace {

constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The text of a display descriptor: up to 13 bytes, ended by a line feed or a
// NUL, anything unprintable left out.
std::string descriptorText(const os::Bytes& edid, std::size_t offset) {
    std::string text;
    for (std::size_t i = offset + 5; i < offset + 18; ++i) {
        auto c = edid[i];
        if (c == 0x0A || c == 0x00) break;
        if (c >= 0x20 && c < 0x7F) text.push_back(static_cast<char>(c));
    }
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    return text;
}

// 64-bit FNV-1a.
std::uint64_t fnv1a(const std::string& text, std::uint64_t seed) {
    std::uint64_t hash = seed;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

}  // namespace

std::optional<EdidIdentity> parseEdid(const os::Bytes& edid) {
    if (edid.size() < 128 || !std::equal(kHeader.begin(), kHeader.end(), edid.begin())) return std::nullopt;
    EdidIdentity id;
    id.vendor = static_cast<std::uint32_t>(edid[8] << 8 | edid[9]);
    id.model = static_cast<std::uint32_t>(edid[10] | edid[11] << 8);
    id.serial = static_cast<std::uint32_t>(edid[12]) | static_cast<std::uint32_t>(edid[13]) << 8 |
                static_cast<std::uint32_t>(edid[14]) << 16 | static_cast<std::uint32_t>(edid[15]) << 24;
    id.week = edid[16];
    id.year = edid[17] == 0 ? 0 : 1990 + edid[17];
    id.digital = (edid[20] & 0x80) != 0;
    id.widthCm = edid[21];
    id.heightCm = edid[22];
    int wx = edid[33] << 2 | (edid[26] >> 2 & 0x3), wy = edid[34] << 2 | (edid[26] & 0x3);
    if (wx != 0 || wy != 0) {
        id.whiteX = wx / 1024.0;
        id.whiteY = wy / 1024.0;
    }
    for (std::size_t offset : {54u, 72u, 90u, 108u}) {
        if (edid[offset] != 0 || edid[offset + 1] != 0 || edid[offset + 2] != 0) continue;  // a timing
        // A long name goes on in the next name descriptor.
        if (edid[offset + 3] == 0xFC) id.name += descriptorText(edid, offset);
        if (edid[offset + 3] == 0xFF && id.serialText.empty()) id.serialText = trimmed(descriptorText(edid, offset));
    }
    id.name = trimmed(id.name);
    return id;
}

void addIdentity(const EdidIdentity& edid, os::PropertyDictionary& info) {
    if (!edid.name.empty()) info.emplace("DisplayProductName", os::PropertyDictionary{{"en_US", edid.name}});
    info.emplace("DisplayVendorID", edid.vendor);
    info.emplace("DisplayProductID", edid.model);
    info.emplace("DisplaySerialNumber", edid.serial);
    if (edid.week > 0 && edid.week <= 54) info.emplace("DisplayWeekManufacture", edid.week);
    if (edid.year > 0) info.emplace("DisplayYearManufacture", edid.year);
    if (edid.digital) info.emplace("IODisplayIsDigital", *edid.digital);
    if (edid.whiteX) {
        info.emplace("DisplayWhitePointX", *edid.whiteX);
        info.emplace("DisplayWhitePointY", *edid.whiteY);
    }
}

std::string displayUUID(const std::optional<EdidIdentity>& edid, const std::string& outputName) {
    std::string key;
    if (edid) {
        char ids[40];
        std::snprintf(ids, sizeof ids, "edid:%04X:%04X:%08X:", unsigned{edid->vendor}, unsigned{edid->model},
                      unsigned{edid->serial});
        key = ids + edid->serialText;
        // Two monitors of one model without serial numbers are told apart by their port.
        if (edid->serial == 0 && edid->serialText.empty()) key += ":" + outputName;
    } else {
        key = "output:" + outputName;
    }
    auto high = fnv1a(key, 0xCBF29CE484222325ull), low = fnv1a(key, 0x84222325CBF29CE4ull);
    // Laid out as a version-8 (custom) RFC 9562 UUID.
    high = (high & ~0xF000ull) | 0x8000ull;
    low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);
    using Hex = unsigned long long;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08llX-%04llX-%04llX-%04llX-%012llX", Hex{high >> 32}, Hex{high >> 16 & 0xFFFF},
                  Hex{high & 0xFFFF}, Hex{low >> 48}, Hex{low & 0xFFFFFFFFFFFFull});
    return uuid;
}

}  // namespace halvane::host
