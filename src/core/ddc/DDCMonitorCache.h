#pragma once
// What the tool keeps between runs about each DDC/CI monitor it has talked to:
// its whole capabilities string and the timing it has shown (DDCPacing). A
// monitor is known by its EDID bytes, not by a display ID that changes from
// one connection to the next; a new EDID is a new monitor.
//
// One small JSON file per monitor in the machine's cache folder, under "ddc/",
// named after a hash of the EDID and holding the EDID itself, so a file is
// used only for the monitor it was written for. The cache is a convenience:
// a file that is unreadable, malformed, oversized or written for another
// monitor is ignored (its sound members kept, the others left at their
// defaults) and rewritten at the next change.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/ddc/DDC.h"

namespace halvane {

struct DDCMonitorRecord {
    std::optional<std::string> capabilities;  // only ever a whole string
    DDCPacing pacing;
    friend bool operator==(const DDCMonitorRecord&, const DDCMonitorRecord&) = default;
};

namespace DDCMonitorCache {

// Larger files are not read: a record is well under 8 KiB.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
// How long a writer waits for another's lock on a record before going on without.
inline constexpr std::chrono::milliseconds kLockWait{1000};
// Longer capabilities strings are not kept (the transport reads at most 96 chunks).
inline constexpr std::size_t kMaxCapabilitiesBytes = 96 * 64;

std::filesystem::path fileFor(std::span<const std::uint8_t> edid);

// What is kept for the monitor with this EDID; an empty record when nothing
// usable is.
DDCMonitorRecord load(std::span<const std::uint8_t> edid);

// Read-modify-write of the monitor's file under its lock; false when the file
// could not be written.
bool storeCapabilities(std::span<const std::uint8_t> edid, const std::optional<std::string>& capabilities);
bool storePacing(std::span<const std::uint8_t> edid, const DDCPacing& pacing);

}  // namespace DDCMonitorCache
}  // namespace halvane
