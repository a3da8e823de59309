/*
 * Keeps one JSON file per monitor in the cache folder, named by a hash of its EDID and holding the
 * EDID itself, the capabilities string and the learnt pacing with the time it was learnt. load
 * reads the file, drops each member that fails validation, and eases the pacing for the time that
 * has passed. The store functions read, change and rewrite the file under a file lock, and write
 * only when something changed. A file written for another EDID reads as empty.
 */
#include "core/ddc/DDCMonitorCache.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "core/memory/StoredJson.h"
#include "core/services/Log.h"
#include "os/Files.h"
#include "os/Machine.h"
#include "os/Text.h"

namespace halvane::DDCMonitorCache {
namespace {

using Json = nlohmann::json;

constexpr const char* kEDIDKey = "edid";
constexpr const char* kCapabilitiesKey = "capabilities";
constexpr const char* kPacingKey = "pacing";
constexpr const char* kMarginKey = "marginMicroseconds";
constexpr const char* kRetriedAtKey = "retriedAtMicroseconds";
constexpr const char* kLearntAtKey = "learntAt";

// Lowercase, two digits per byte: a 128-byte EDID becomes 256 characters.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

// FNV-1a: a file name, not a proof of identity (the file holds the EDID).
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    // The 64-bit FNV offset basis; each byte is XORed in, then multiplied by the FNV prime.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (auto byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::optional<std::int64_t> integerIn(const Json& object, const char* key, std::int64_t low, std::int64_t high) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values above high are refused before get<int64_t>, where one above INT64_MAX would
    // turn negative and could pass the range check.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return std::nullopt;
    auto value = it->get<std::int64_t>();
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<DDCPacing> pacingFrom(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    // Both values must lie in 0..50000 µs, the range DDCPacing keeps, so a file cannot ask for
    // longer waits.
    auto limit = DDCPacing::kMaxMargin.count();
    auto margin = integerIn(object, kMarginKey, 0, limit);
    if (!margin) return std::nullopt;
    DDCPacing pacing;
    pacing.margin = DDCPacing::Microseconds(*margin);
    if (object.contains(kRetriedAtKey)) {
        auto retriedAt = integerIn(object, kRetriedAtKey, 0, limit);
        // A present but invalid retriedAt rejects the whole pacing; an absent one means no floor.
        if (!retriedAt) return std::nullopt;
        pacing.retriedAt = DDCPacing::Microseconds(*retriedAt);
    }
    return pacing;
}

// The file's record when it was written for this EDID; each member that does
// not hold up is left out.
DDCMonitorRecord read(const std::filesystem::path& file, std::span<const std::uint8_t> edid) {
    DDCMonitorRecord record;
    auto contents = os::readRegularFile(file, kMaxFileBytes);
    if (contents.status != os::ReadStatus::ok) return record;
    auto json = StoredJson::parse(contents.bytes);
    if (json.is_discarded() || !json.is_object()) return record;
    auto identity = json.find(kEDIDKey);
    // Another EDID under the same hash, or none, reads as empty, and the next store that changes
    // anything replaces the file.
    if (identity == json.end() || !identity->is_string() || identity->get<std::string>() != hex(edid)) return record;
    if (auto caps = json.find(kCapabilitiesKey); caps != json.end() && caps->is_string()) {
        const auto& text = caps->get_ref<const std::string&>();
        // Kept only within kMaxCapabilitiesBytes and when validUTF8 leaves it unchanged.
        if (text.size() <= kMaxCapabilitiesBytes && os::validUTF8(text) == text) record.capabilities = text;
    }
    if (auto pacing = json.find(kPacingKey); pacing != json.end()) {
        auto learnt = pacingFrom(*pacing);
        record.pacing = learnt.value_or(DDCPacing{});
        // A missing or invalid learntAt reads as 0, which load takes as never learnt, so the
        // pacing is not aged.
        if (learnt) record.learntAt = integerIn(*pacing, kLearntAtKey, 0, INT64_MAX).value_or(0);
    }
    return record;
}

bool write(const std::filesystem::path& file, std::span<const std::uint8_t> edid, const DDCMonitorRecord& record) {
    Json json = {{kEDIDKey, hex(edid)}};
    if (record.capabilities) json[kCapabilitiesKey] = os::validUTF8(*record.capabilities);
    // cleanReads is never written, so counts restart at each load.
    Json pacing = {{kMarginKey, record.pacing.margin.count()}, {kLearntAtKey, record.learntAt}};
    if (record.pacing.retriedAt) pacing[kRetriedAtKey] = record.pacing.retriedAt->count();
    json[kPacingKey] = std::move(pacing);
    // Written atomically, owner-only and unsynced.
    return os::writeAtomically(file, json.dump() + "\n", os::WriteMode::replace, 0600, /*synced=*/false);
}

template <class Change>
bool update(std::span<const std::uint8_t> edid, Change change) {
    if (edid.empty()) return false;
    auto file = fileFor(edid);
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return false;
    // A cache can be rebuilt: a command never waits long for one, and goes on
    // without it.
    os::FileLock lock(file, kLockWait);
    if (!lock.held()) {
        Log::error("DDC monitor cache not written: " + lock.problem());
        return false;
    }
    // Read under the lock, so stores of capabilities and of pacing from different processes keep
    // each other's member.
    auto record = read(file, edid);
    auto before = record;
    change(record);
    // An unchanged record skips the write and still reports success.
    return record == before || write(file, edid, record);
}

}  // namespace

std::filesystem::path fileFor(std::span<const std::uint8_t> edid) {
    return os::machine().system().cacheFolder() / "ddc" / fmt::format("{:016x}.json", fnv1a(edid));
}

DDCMonitorRecord load(std::span<const std::uint8_t> edid) {
    if (edid.empty()) return {};
    auto record = read(fileFor(edid), edid);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(os::machine().clock().now().time_since_epoch()).count();
    if (record.learntAt > 0 && now > record.learntAt) {
        auto every = std::chrono::duration_cast<std::chrono::seconds>(kEaseEvery).count();
        // One easing step per kEaseEvery elapsed, at most 1000. The result is not saved, so each
        // load ages from the stored learntAt without counting time twice.
        auto steps = std::min<std::int64_t>((now - record.learntAt) / every, 1000);
        record.pacing.ease(static_cast<std::uint32_t>(steps));
        record.pacing.cleanReads = 0;
    }
    return record;
}

bool storeCapabilities(std::span<const std::uint8_t> edid, const std::optional<std::string>& capabilities) {
    // Stores the value as given, so nullopt clears a cached string.
    return update(edid, [&](DDCMonitorRecord& record) { record.capabilities = capabilities; });
}

bool storePacing(std::span<const std::uint8_t> edid, const DDCPacing& pacing) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(os::machine().clock().now().time_since_epoch()).count();
    return update(edid, [&](DDCMonitorRecord& record) {
        // A pacing that differs only in its count changes nothing, so learntAt keeps the time of
        // the last real change.
        if (!record.pacing.learntDiffers(pacing)) return;
        record.pacing = pacing;
        record.pacing.cleanReads = 0;
        record.learntAt = now;
    });
}

}  // namespace halvane::DDCMonitorCache
