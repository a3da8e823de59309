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
    DDCPacing pacing;                         // its margin and floor; no count of reads
    // When the pacing was last learnt, in seconds since 1970 (0: never).
    std::int64_t learntAt = 0;
    friend bool operator==(const DDCMonitorRecord&, const DDCMonitorRecord&) = default;
};

namespace DDCMonitorCache {

// Between runs the margin eases by one step (as kEaseAfter clean reads would)
// per this much time since it was learnt: a monitor that behaves is not held
// to a margin one bad hour taught it.
inline constexpr std::chrono::minutes kEaseEvery{10};
// Larger files are not read: a record is well under 8 KiB.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
// How long a writer waits for another's lock on a record before going on without.
inline constexpr std::chrono::milliseconds kLockWait{1000};
// Longer capabilities strings are not kept (the transport reads at most 96 chunks).
inline constexpr std::size_t kMaxCapabilitiesBytes = 96 * 64;

std::filesystem::path fileFor(std::span<const std::uint8_t> edid);

// What is kept for the monitor with this EDID, its margin eased for the time
// since it was learnt; an empty record when nothing usable is. Reads take no
// lock (the file is only ever replaced whole).
DDCMonitorRecord load(std::span<const std::uint8_t> edid);

// Read-modify-write of the monitor's file under its lock, written only when
// something changed; false when the file could not be written, or its lock
// not had within kLockWait.
bool storeCapabilities(std::span<const std::uint8_t> edid, const std::optional<std::string>& capabilities);
bool storePacing(std::span<const std::uint8_t> edid, const DDCPacing& pacing);

}  // namespace DDCMonitorCache
}  // namespace halvane
