/*
 * Reads the window server's private per-display mode table through symbols looked up at run time,
 * and switches a display to one of its entries. `modes` and `layoutStatus` follow the same steps:
 * get the mode count, fill a zeroed buffer for an index, and check the record's self-length
 * against `Layout::size` before trusting any other field. `decode` then turns the fixed
 * little-endian record into a `Record`. `apply` runs the private configure call inside a begin,
 * cancel or complete configuration sequence from the window server.
 */
#include "core/modes/CGSModeTable.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/services/Dyn.h"
#include "core/services/Log.h"
#include "os/EntryPoints.h"
#include "os/Machine.h"

namespace halvane::CGSModeTable {
namespace {

// Reads four bytes little-endian, so bytes 01 02 03 04 at `offset` give 0x04030201; `offset + 4`
// must not pass the end, and callers check the size first.
std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

struct Readers {
    // The lookups run whenever a Readers is built, and either pointer is null when its symbol is
    // absent; `present` must be checked before calling through them.
    CGSGetNumberOfDisplayModesFn* count = Dyn::symbol<CGSGetNumberOfDisplayModesFn>("CGSGetNumberOfDisplayModes");
    CGSGetDisplayModeDescriptionOfLengthFn* describe =
        Dyn::symbol<CGSGetDisplayModeDescriptionOfLengthFn>("CGSGetDisplayModeDescriptionOfLength");
    bool present() const { return count != nullptr && describe != nullptr; }

    std::optional<std::int32_t> modeCount(std::uint32_t display) const {
        std::int32_t n = 0;
        // A nonzero status and a count below one both count as no table, so an empty table is
        // reported the same as a failed read.
        if (count(display, &n) != 0 || n < 1) return std::nullopt;
        return n;
    }
    // Zeroes the buffer first, so a window server that leaves the self-length
    // unwritten is caught.
    bool describeInto(std::uint32_t display, std::int32_t index, std::array<std::uint8_t, Layout::size>& buffer) const {
        buffer.fill(0);
        return describe(display, index, buffer.data(), static_cast<std::int32_t>(Layout::size)) == 0;
    }
};

}  // namespace

std::optional<std::uint32_t> selfLength(std::span<const std::uint8_t> record) {
    // Needs the four bytes at the self-length offset; a shorter span yields nothing.
    if (record.size() < Layout::selfLength + 4) return std::nullopt;
    return u32(record, Layout::selfLength);
}

std::optional<Record> decode(std::span<const std::uint8_t> record) {
    // Any span of at least `Layout::size` bytes decodes, and bytes past that are ignored.
    if (record.size() < Layout::size) return std::nullopt;
    Record r;
    r.number = static_cast<std::int32_t>(u32(record, Layout::number));
    r.flags = u32(record, Layout::flags);
    r.width = u32(record, Layout::width);
    r.height = u32(record, Layout::height);
    // The record stores the rate as a whole number, so the double never has a fraction.
    r.refreshRate = static_cast<double>(u32(record, Layout::refreshRate));
    r.dpi = u32(record, Layout::dpi);
    r.pixelWidth = u32(record, Layout::pixelWidth);
    r.pixelHeight = u32(record, Layout::pixelHeight);
    std::uint32_t scaleBits = u32(record, Layout::scale);
    // The field holds the bit pattern of a 32-bit float, so the bits are copied rather than the
    // integer converted; bits 0x40000000 become 2.0f.
    std::memcpy(&r.scale, &scaleBits, sizeof r.scale);
    return r;
}

// Only checks that both symbols resolve, not that any display has a table.
bool isAvailable() { return Readers{}.present(); }

std::vector<Record> modes(std::uint32_t displayID) {
    Readers readers;
    if (!readers.present()) return {};
    auto count = readers.modeCount(displayID);
    if (!count) return {};
    std::vector<Record> records;
    std::array<std::uint8_t, Layout::size> buffer{};
    for (std::int32_t index = 0; index < *count; ++index) {
        // An index whose description fails is skipped, so the list can be shorter than the count.
        if (!readers.describeInto(displayID, index, buffer)) continue;
        auto length = *selfLength(buffer);
        // An unwritten self-length reads back as 0 and fails here too. A single bad record empties
        // the whole result, which `ModeEngine::allModes` treats as no private table.
        if (length != Layout::size) {
            Log::error(fmt::format("CGS mode struct layout changed: self-length reads back as {}, expected 212 — "
                                   "abandoning the private mode table and falling back to the public list",
                                   length));
            return {};
        }
        // Cannot be empty: the buffer is exactly `Layout::size` bytes.
        records.push_back(*decode(buffer));
    }
    return records;
}

// Probes only index 0. A default `LayoutStatus` means unavailable; `modeCount` is set only for ok
// and `selfLength` only for `unexpectedLength`.
LayoutStatus layoutStatus(std::uint32_t displayID) {
    Readers readers;
    if (!readers.present()) return {};
    auto count = readers.modeCount(displayID);
    if (!count) return {};
    std::array<std::uint8_t, Layout::size> buffer{};
    if (!readers.describeInto(displayID, 0, buffer)) return {};
    auto length = *selfLength(buffer);
    if (length != Layout::size) return {LayoutStatus::Kind::unexpectedLength, 0, length};
    return {LayoutStatus::Kind::ok, *count, 0};
}

std::optional<std::int32_t> currentModeNumber(std::uint32_t displayID) {
    auto current = Dyn::symbol<CGSGetCurrentDisplayModeFn>("CGSGetCurrentDisplayMode");
    if (current == nullptr) return std::nullopt;
    std::int32_t number = -1;
    // Starts at -1, so an output that is left unwritten, or any negative number, reads as no
    // current mode.
    if (current(displayID, &number) != 0 || number < 0) return std::nullopt;
    return number;
}

bool apply(std::int32_t modeNumber, std::uint32_t displayID) {
    auto configure = Dyn::symbol<CGSConfigureDisplayModeFn>("CGSConfigureDisplayMode");
    if (configure == nullptr) return false;
    auto& windowServer = os::machine().windowServer();
    CGDisplayConfigRef config = nullptr;
    if (windowServer.beginConfiguration(&config) != 0 || config == nullptr) return false;
    // The configuration must already be open before the mode is added to it.
    if (CGError error = configure(config, displayID, modeNumber); error != 0) {
        // On failure the open configuration is cancelled instead of completed, so the mode change
        // is not committed.
        windowServer.cancelConfiguration(config);
        Log::error(fmt::format("CGSConfigureDisplayMode({}) failed: {}", modeNumber, error));
        return false;
    }
    CGError result = windowServer.completeConfiguration(config, os::kConfigurePermanently);
    Log::info(fmt::format("CGS mode {} applied to {} → {}", modeNumber, displayID, result));
    // The outcome is logged in both cases, but only a zero result counts as applied.
    return result == 0;
}

}  // namespace halvane::CGSModeTable
