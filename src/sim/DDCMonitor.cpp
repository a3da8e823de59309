/*
 * Plays a monitor's side of an I2C display link from a JSON description, m, which every call reads
 * afresh: its location, VCP table, capability text, EDID, timing keys and a faults object. write
 * accepts a request only at chip 0x37 and data address 0x51, no sooner than strict timing allows,
 * and only when it is well framed and checksummed; handleRequest then answers a read, set or
 * capabilities request by filling reply_ and replyReadyAt_. read hands out that reply once, or
 * hands out EDID bytes at chip 0x50. reply_, lastRequest_, nextGap_ and chunkFailures_ persist
 * between calls, so each reply must be read before the next request replaces it.
 */
#include "sim/DDCMonitor.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace halvane::sim {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kHostReplyAddress = 0x50;  // replies are checksummed against the virtual host 0x50
// The number of capability bytes per reply, unless the faults object sets chunkSize.
constexpr std::size_t kDefaultChunk = 32;

// Bytes as lower-case hex pairs separated by single spaces, such as 0a ff 01, for trace lines.
std::string hex(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
    return text;
}

// A draw from [-jitter, +jitter], in microseconds.
std::chrono::nanoseconds drawJitter(const Json& monitor, std::minstd_rand& random) {
    // Read as an unsigned value, so a missing key gives 0 and no jitter; 500 gives a uniform draw
    // between -500 and +500 microseconds from the monitor's own generator.
    auto jitter = static_cast<std::int64_t>(monitor.value("jitterMicroseconds", 0u));
    if (jitter == 0) return {};
    std::uniform_int_distribution<std::int64_t> spread(-jitter, jitter);
    return std::chrono::microseconds(spread(random));
}

// How much sooner than its waits a strict monitor still takes a request or
// hands out a reply: none unless the rig asks ("slackMicroseconds"), for a
// harness whose own delivery of each transfer varies.
std::chrono::nanoseconds slack(const Json& monitor) {
    return std::chrono::microseconds(monitor.value("slackMicroseconds", 0u));
}

// The VCP table's keys are hex text, so the key 10 names code 0x10.
std::uint8_t code(const std::string& key) { return static_cast<std::uint8_t>(std::stoul(key, nullptr, 16)); }

// Finds the entry whose key parses to vcp; an entry counts only as a two-element array, which the
// read request takes as [current, maximum].
const Json* vcpEntry(const Json& monitor, std::uint8_t vcp) {
    auto table = monitor.find("vcp");
    if (table == monitor.end() || !table->is_object()) return nullptr;
    for (auto it = table->begin(); it != table->end(); ++it)
        if (code(it.key()) == vcp && it->is_array() && it->size() == 2) return &*it;
    return nullptr;
}

// The reply checksum is the XOR of 0x50 and every reply byte, appended as the last byte.
void sealReply(std::vector<std::uint8_t>& reply) {
    std::uint8_t sum = kHostReplyAddress;
    for (auto byte : reply) sum ^= byte;
    reply.push_back(sum);
}

}  // namespace

// Reads two hex digits at a time and skips spaces, so 0a 1B gives 0x0a, 0x1b; the loop needs two
// characters left, so a lone final digit is dropped.
std::vector<std::uint8_t> bytesFromHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// Answers one packet that has already passed write's framing and checksum checks; it returns false
// only when the host refuses to store a set value.
bool DDCMonitor::handleRequest(const Json& m, const std::vector<std::uint8_t>& packet, std::chrono::nanoseconds now) {
    // packet: length byte, message, checksum.
    std::uint8_t opcode = packet[1];
    const Json faults = objectAt(m, "faults");  // a copy: storing a value may rewrite the description
    // A read request is four bytes: 82, the opcode, the code and the checksum. The reply holds
    // result 0 for a known code or 1 for an unknown one, then the maximum and the current value as
    // high and low bytes, so a maximum of 100 gives 00 64.
    if (opcode == 0x01 && packet.size() == 4) {
        std::uint8_t vcp = packet[2];
        const Json* entry = vcpEntry(m, vcp);
        std::uint16_t current = entry ? (*entry)[0].get<std::uint16_t>() : 0;
        std::uint16_t maximum = entry ? (*entry)[1].get<std::uint16_t>() : 0;
        std::uint8_t result = entry ? 0x00 : 0x01;
        reply_ = {0x6E, 0x88, 0x02, result, vcp, 0x00, static_cast<std::uint8_t>(maximum >> 8),
                  static_cast<std::uint8_t>(maximum), static_cast<std::uint8_t>(current >> 8),
                  static_cast<std::uint8_t>(current)};
        sealReply(reply_);
        // Under strictTiming the reply cannot be read until 40 ms, plus jitter, after the request.
        replyReadyAt_ = now + 40ms + drawJitter(m, random_);
    } else if (opcode == 0x03 && packet.size() == 6) {
        std::uint8_t vcp = packet[2];
        std::uint16_t value = static_cast<std::uint16_t>(packet[3] << 8 | packet[4]);
        // A set request gets no reply, so any reply still waiting is discarded and a following
        // read finds nothing.
        reply_.clear();
        // A set for a code missing from the table is acknowledged and ignored.
        if (vcpEntry(m, vcp) == nullptr) {
            host_.trace(fmt::format("monitor link={} ignores set 0x{:02x}", link_, vcp));
            return true;
        }
        host_.trace(fmt::format("monitor link={} set 0x{:02x} = {}", link_, vcp, value));
        // A setting the monitor cannot keep is a write that failed.
        if (!host_.store(vcp, value)) return false;
    } else if (opcode == 0xF3 && packet.size() == 5) {
        // The reply carries at most chunkSize bytes of capability text from the requested offset,
        // clamped to the end of the text; an offset past the end gives an empty chunk.
        std::uint16_t offset = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
        std::string text = m.value("capabilities", "");
        if (faults.contains("truncateCapabilities"))
            text = text.substr(0, std::min(text.size(), numberAt<std::size_t>(faults, "truncateCapabilities")));
        auto chunkSize = numberAt(faults, "chunkSize", kDefaultChunk);
        auto start = std::min<std::size_t>(offset, text.size());
        auto data = text.substr(start, std::min(chunkSize, text.size() - start));
        std::uint16_t answered = faults.value("wrongOffset", false) ? static_cast<std::uint16_t>(offset + 1) : offset;
        // The length byte counts the opcode, the two offset bytes and the data, so six data bytes
        // give 0x89.
        reply_ = {0x6E, static_cast<std::uint8_t>(0x80 | ((3 + data.size()) & 0x7F)), 0xE3,
                  static_cast<std::uint8_t>(answered >> 8), static_cast<std::uint8_t>(answered)};
        reply_.insert(reply_.end(), data.begin(), data.end());
        sealReply(reply_);
        replyReadyAt_ = now + 60ms + drawJitter(m, random_);
        if (faults.contains("failChunk")) {
            const auto& failChunk = faults["failChunk"];
            // index defaults to -1, whose product is negative and never equals an offset. With
            // index 2 and a chunk size of 32, the request at offset 64 goes unanswered for the
            // first times requests, counted in chunkFailures_, and is answered normally after
            // that.
            auto failing = numberAt<std::int64_t>(failChunk, "index", -1) * static_cast<std::int64_t>(chunkSize);
            if (failing == offset && chunkFailures_[offset]++ < numberAt<std::int32_t>(failChunk, "times"))
                reply_.clear();  // the monitor never answers this one
        }
    } else {
        host_.trace(fmt::format("monitor link={} ignores opcode 0x{:02x}", link_, opcode));
        return true;
    }
    // The byte is flipped after sealing, so the checksum no longer matches; a set leaves reply_
    // empty and is not affected.
    if (faults.value("garbled", false) && reply_.size() > 2) reply_[2] ^= 0x5A;
    return true;
}

DDCMonitor::Answer DDCMonitor::write(const Json& m, std::uint32_t chip, std::uint32_t dataAddress,
                                     const std::uint8_t* data, std::uint32_t length, std::chrono::nanoseconds now) {
    host_.trace(fmt::format("i2c write link={} chip=0x{:02x} data=0x{:02x} [{}]", link_, chip, dataAddress,
                            hex(data, length)));
    const Json faults = objectAt(m, "faults");  // a copy: storing a value may rewrite the description
    // Writes the monitor will not see are refused before any timing state changes.
    if (m.value("location", "External") != "External" || faults.value("silent", false) ||
        faults.value("nakWrites", false) || chip != 0x37 || dataAddress != 0x51)
        return Answer::noResponse;

    // With strictTiming, a request that arrives sooner than nextGap_ after the previous one, less
    // any slack, comes too soon: with the previous request at 0, a gap of 30 ms and no slack, a
    // request at 25 ms is dropped.
    bool tooSoon = m.value("strictTiming", false) && lastRequest_ && now - *lastRequest_ + slack(m) < nextGap_;
    auto previousRequest = lastRequest_;
    auto previousGap = nextGap_;
    // Every request that gets this far, whether dropped, malformed or badly checksummed, restarts
    // the gap; only a refused set below puts the earlier timing back.
    lastRequest_ = now;
    nextGap_ = 30ms + drawJitter(m, random_);
    std::vector<std::uint8_t> packet(data, data + length);
    // A request the monitor cannot take is dropped: acknowledged on the wire, never acted on.
    if (tooSoon) {
        reply_.clear();
        host_.trace(fmt::format("monitor link={} dropped a request sent too soon", link_));
        return Answer::ok;
    }
    // Framing: the first byte has its high bit set, and its low seven bits give the size less two,
    // so 0x82 begins a four-byte packet.
    if (packet.size() < 3 || (packet[0] & 0x80) == 0 || (packet[0] & 0x7F) + 2u != packet.size()) {
        // Unlike a bad checksum below, a malformed packet leaves any waiting reply readable.
        host_.trace(fmt::format("monitor link={} ignores a malformed packet", link_));
        return Answer::ok;
    }
    // The request checksum starts from 0x6E and 0x51 and takes the XOR of every byte but the last.
    std::uint8_t sum = 0x6E ^ 0x51;
    for (std::size_t i = 0; i + 1 < packet.size(); ++i) sum ^= packet[i];
    if (sum != packet.back()) {
        reply_.clear();
        host_.trace(fmt::format("monitor link={} ignores a bad checksum", link_));
        return Answer::ok;
    }
    if (handleRequest(m, packet, now)) return Answer::ok;
    // Not acknowledged: as far as the monitor's timing goes, it never arrived.
    lastRequest_ = previousRequest;
    nextGap_ = previousGap;
    return Answer::error;
}

// Serves two devices: the EDID at chip 0x50, and the monitor's reply at chip 0x37, offset 0x51;
// any other address gets no answer.
DDCMonitor::Answer DDCMonitor::read(const Json& m, std::uint32_t chip, std::uint32_t offset, std::uint8_t* out,
                                    std::uint32_t length, std::chrono::nanoseconds now) {
    const Json faults = objectAt(m, "faults");
    auto fail = [&](const char* why) {
        host_.trace(fmt::format("i2c read link={} chip=0x{:02x} offset=0x{:02x} len={} -> {}", link_, chip, offset,
                                length, why));
        return Answer::noResponse;
    };
    if (m.value("location", "External") != "External" || faults.value("silent", false)) return fail("no answer");

    if (chip == 0x50) {
        auto edid = bytesFromHex(m.value("edid", ""));
        if (edid.empty()) return fail("no EDID");
        // offset indexes the EDID directly, and bytes past its end read as zero.
        std::memset(out, 0, length);
        for (std::size_t i = 0; i < length && offset + i < edid.size(); ++i) out[i] = edid[offset + i];
    } else if (chip == 0x37 && offset == 0x51) {
        if (reply_.empty()) return fail("nothing to read");
        // A reply read too early fails but is kept, so a later read can still get it.
        if (m.value("strictTiming", false) && now + slack(m) < replyReadyAt_) return fail("reply not ready");
        std::memset(out, 0, length);
        std::memcpy(out, reply_.data(), std::min<std::size_t>(length, reply_.size()));
        // Each reply can be read only once; a second read finds nothing to read.
        reply_.clear();
    } else {
        return fail("no device");
    }
    host_.trace(fmt::format("i2c read link={} chip=0x{:02x} offset=0x{:02x} len={} -> [{}]", link_, chip, offset,
                            length, hex(out, length)));
    return Answer::ok;
}

}  // namespace halvane::sim
