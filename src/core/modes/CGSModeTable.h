#pragma once
// The window server's private per-display mode table, which also lists the
// HiDPI modes that the public list leaves out.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/ModeRecord.h"

namespace halvane::CGSModeTable {

struct Record {
    std::int32_t number = 0;
    std::uint32_t flags = 0;
    std::int64_t width = 0, height = 0;
    std::int64_t pixelWidth = 0, pixelHeight = 0;
    double refreshRate = 0;
    std::int64_t dpi = 0;
    float scale = 0;
};

// The mode description record: 212 bytes, little-endian.
namespace Layout = os::ModeRecord::Layout;

struct LayoutStatus {
    enum class Kind { ok, unexpectedLength, unavailable };
    Kind kind = Kind::unavailable;
    std::int64_t modeCount = 0;      // ok
    std::uint32_t selfLength = 0;    // unexpectedLength
    friend bool operator==(const LayoutStatus&, const LayoutStatus&) = default;
};

// The self-length field of a record; absent when the bytes are too short.
std::optional<std::uint32_t> selfLength(std::span<const std::uint8_t> record);
// Decodes a record; absent when the bytes are shorter than the layout.
std::optional<Record> decode(std::span<const std::uint8_t> record);

bool isAvailable();
std::vector<Record> modes(std::uint32_t displayID);
LayoutStatus layoutStatus(std::uint32_t displayID);
std::optional<std::int32_t> currentModeNumber(std::uint32_t displayID);
bool apply(std::int32_t modeNumber, std::uint32_t displayID);

}  // namespace halvane::CGSModeTable
