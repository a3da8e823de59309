/*
 * Builds and parses DDC/CI packets, keeps each monitor's learnt timing margin, and runs VCP reads
 * and writes, capabilities reads and EDID reads through I2C entry points looked up by name. Every
 * transaction opens a QueueTurn, which takes the process-wide queue mutex, holds the shared bus
 * when asked to, and sleeps until the spacing since the previous request has passed. The
 * transaction then runs under that lock. Reads pass the attempt number of their first success into
 * DDCPacing, which widens or eases the margin that later waits add. Once the turn ends, announce
 * compares the pacing with a snapshot taken at its start and calls the listener outside the lock.
 */
#include "core/ddc/DDC.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/services/Dyn.h"
#include "core/services/Log.h"
#include "core/services/RawValue.h"
#include "os/Machine.h"
#include "os/Text.h"

namespace halvane {

namespace VCPs {

std::optional<VCP> fromRawValue(std::uint8_t code) {
    // Matches code against the underlying byte of each case in VCPs::all.
    return caseWithRawValue(all, code, [](VCP vcp) { return static_cast<std::uint8_t>(vcp); });
}

const char* name(VCP vcp) {
    switch (vcp) {
        case VCP::brightness: return "brightness";
        case VCP::contrast: return "contrast";
        case VCP::volume: return "volume";
        case VCP::mute: return "mute";
        case VCP::powerMode: return "powerMode";
        case VCP::inputSource: return "inputSource";
    }
    // Reached only for a value outside the named cases, such as one cast from an unlisted byte.
    return "";
}

}  // namespace VCPs

namespace DDCWire {

std::uint8_t checksum(std::span<const std::uint8_t> packet) {
    // Seeds the XOR with both addresses (0x6E ^ 0x51 = 0x3F), so packets carry only their own
    // bytes while the addresses still count in the check.
    std::uint8_t sum = kDestination ^ static_cast<std::uint8_t>(kHostAddress);
    for (auto byte : packet) sum ^= byte;
    return sum;
}

std::array<std::uint8_t, 4> getVCPRequest(std::uint8_t code) {
    // The checksum slot starts at zero and is filled below from the bytes before it.
    std::array<std::uint8_t, 4> packet = {0x82, kGetVCP, code, 0};
    packet[3] = checksum(std::span(packet).first(3));
    return packet;
}

std::array<std::uint8_t, 6> setVCPRequest(std::uint8_t code, std::uint16_t value) {
    // The value goes big-endian: 0x1234 is sent as 0x12 then 0x34.
    std::array<std::uint8_t, 6> packet = {0x84, kSetVCP, code, static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value & 0xFF), 0};
    packet[5] = checksum(std::span(packet).first(5));
    return packet;
}

std::array<std::uint8_t, 5> capabilitiesRequest(std::uint16_t offset) {
    // The offset is the byte position in the capabilities string to continue from, sent
    // big-endian.
    std::array<std::uint8_t, 5> packet = {0x83, kCapabilitiesRequest, static_cast<std::uint8_t>(offset >> 8),
                                          static_cast<std::uint8_t>(offset & 0xFF), 0};
    packet[4] = checksum(std::span(packet).first(4));
    return packet;
}

std::optional<VCPReading> parse(std::span<const std::uint8_t> reply, std::uint8_t code) {
    if (reply.size() < 8) return std::nullopt;
    // The reply may follow leading bytes, so every start with 8 bytes after it is tried; in a
    // 12-byte buffer that is i = 0 to 4.
    for (std::size_t i = 0; i + 7 < reply.size(); ++i) {
        // A reply for another code is skipped rather than misread.
        if (reply[i] != kGetVCPReply || reply[i + 1] != 0x00 || reply[i + 2] != code) continue;
        // Bytes i+4..i+5 hold the maximum and i+6..i+7 the current value, each big-endian;
        // VCPReading lists current first.
        return VCPReading{static_cast<std::uint16_t>(reply[i + 6] << 8 | reply[i + 7]),
                          static_cast<std::uint16_t>(reply[i + 4] << 8 | reply[i + 5])};
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> parseCapabilityChunk(std::span<const std::uint8_t> reply,
                                                             std::uint16_t offset) {
    if (reply.size() <= 5) return std::nullopt;
    for (std::size_t i = 0; i + 6 <= reply.size(); ++i) {
        std::size_t length = reply[i] & 0x7F;
        // The header needs its high bit set; its low 7 bits count the opcode, the two offset bytes
        // and the payload, so 3 is the empty chunk that ends the string and anything lower is no
        // reply.
        if ((reply[i] & 0x80) == 0 || length <= 2 || reply[i + 1] != kCapabilitiesReply) continue;
        // A chunk for another offset, such as a stale reply, is passed over.
        if ((reply[i + 2] << 8 | reply[i + 3]) != offset) continue;
        // The payload ends `length` bytes after the header, cut at the buffer's end: header 0x85
        // at i = 0 gives bytes 4 and 5.
        auto end = std::min(reply.size(), i + 1 + length);
        return std::vector<std::uint8_t>(reply.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                         reply.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return std::nullopt;
}

}  // namespace DDCWire

DDCPacing::Microseconds DDCPacing::raised(Microseconds margin) {
    // Grows by 2 ms or by half, whichever is more, capped at 50 ms: 0, 2000, 4000, 6000, 9000 µs;
    // above 4000 µs the half wins.
    return std::min(kMaxMargin, std::max(margin + kStep, margin * 3 / 2));
}

DDCPacing::Microseconds DDCPacing::forAttempt(int attempt) const {
    auto at = margin;
    // Attempt 1 uses the margin as is and each later one raises it once more, so from 0 attempt 3
    // adds 4000 µs.
    for (int i = 1; i < attempt; ++i) at = raised(at);
    return at;
}

void DDCPacing::noteRead(int attempts) {
    if (attempts > 1) {
        // The attempt before the success failed, so its margin is remembered and the successful
        // one kept: from margin 0, success on attempt 3 gives retriedAt 2000 µs and margin 4000
        // µs.
        retriedAt = forAttempt(attempts - 1);
        margin = forAttempt(attempts);
        cleanReads = 0;
        return;
    }
    // Only first-try successes count; every 32nd eases the margin one step.
    if (++cleanReads % kEaseAfter == 0) easeOnce();
}

void DDCPacing::ease(std::uint32_t steps) {
    // Each step counts as 32 clean reads, so every 8 steps also ease the floor; the loop stops
    // once margin is 0 and no floor is left, as further steps change nothing.
    for (std::uint32_t i = 0; i < steps && (margin.count() > 0 || retriedAt); ++i) {
        cleanReads += kEaseAfter;
        easeOnce();
    }
}

void DDCPacing::easeOnce() {
    if (cleanReads >= kForgetAfter) {
        cleanReads = 0;
        // The floor drops by 250 µs; one at or below 250 µs is forgotten.
        if (retriedAt && *retriedAt > kEase) *retriedAt -= kEase;
        else retriedAt.reset();
    }
    // The floor is one raise above the margin that failed, which is the margin that worked then.
    auto floor = retriedAt ? raised(*retriedAt) : Microseconds(0);
    // The margin drops 250 µs but not below the floor. With retriedAt 2000 µs (floor 4000) a 4000
    // µs margin holds until the floor eases: retriedAt 1750 gives floor 3750, and the margin falls
    // to 3750.
    margin = std::max(std::min(floor, margin), margin > kEase ? margin - kEase : Microseconds(0));
}

namespace {

using namespace DDCWire;

// The serial queue: callers block until their transaction, waits included, is
// done. lastTransaction is touched only while it is held.
std::mutex queueMutex;
// Start of this process's latest transaction on the monotonic clock; empty before the first, which
// therefore never waits.
std::optional<std::chrono::nanoseconds> lastTransaction;
// The first busy-bus message of this process; later ones are only logged.
std::optional<std::string> busyReport;

}  // namespace

// One transaction's turn on the queue, and on a shared machine on the bus too.
// Taking it settles: the transaction starts at least 30 ms, plus what the
// monitor has shown it needs beyond that, after the previous one in this
// process, and on a shared bus as long after the last request any process
// wrote. That one is measured from when its write returned, not from the
// start of its transaction: a process delayed between the two (scheduled
// out, a slow bus) sent its request later than it began, and the monitor
// counts from the request. Intervals come from the monotonic clock; should it
// ever read earlier than the last start, the interval counts as zero, so a
// wait never exceeds the spacing.
class QueueTurn {
public:
    explicit QueueTurn(DDCService& service)
        : clock_(os::machine().clock()), lock_(queueMutex), service_(service) {
        auto last = lastTransaction;
        // Another process's margin counts for the spacing too: a process that
        // only writes never learns the monitor's timing, and a write the
        // monitor drops goes unnoticed.
        auto spacingMargin = service.pacing_.margin;
        if (service.sharesBus_) {
            auto turn = os::machine().ioRegistry().holdAVLink(service.avService_, DDCService::kBusPatience);
            // A bus held beyond kBusPatience fails the transaction: held_ stays false and
            // lastTransaction is left alone, since nothing gets sent.
            if (turn.busy) {
                Log::error("DDC: " + *turn.busy);
                if (!busyReport) busyReport = *turn.busy;
                service.busHeld_ = true;
                return;
            }
            hold_ = std::move(turn.hold);
            if (hold_) {
                auto shared = hold_->record();
                // Spacing counts from whichever is later: this process's last start or the last
                // request any process wrote.
                if (shared.lastRequest && (!last || *shared.lastRequest > *last)) last = shared.lastRequest;
                // The other process's margin is capped like a learnt one, so the spacing never
                // exceeds 30 ms plus 50 ms.
                spacingMargin = std::max(spacingMargin, std::min(shared.margin, DDCPacing::kMaxMargin));
            }
        }
        auto now = clock_.uptime();
        if (last) {
            auto spacing = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettle + spacingMargin);
            auto since = std::max(now - *last, std::chrono::nanoseconds(0));
            // Example: a 4000 µs margin gives 34 ms of spacing; 10 ms after the last one, this
            // sleeps 24 ms.
            if (since < spacing) clock_.sleep(std::chrono::duration_cast<std::chrono::microseconds>(spacing - since));
        }
        // Stamped after the sleep, so the next turn counts from when this transaction actually
        // starts.
        lastTransaction = clock_.uptime();
        held_ = true;
    }
    // Writes one request to the monitor; whether the write succeeded. On a
    // shared bus the request is noted either way (a failed write may still
    // have reached the monitor).
    bool send(IOAVServiceWriteI2CFn* write, std::span<const std::uint8_t> request) {
        // The write entry point returns 0 on success; any other value counts as a failed write.
        bool sent = write(service_.avService_, DDCWire::kChipAddress, DDCWire::kHostAddress, request.data(),
                          static_cast<std::uint32_t>(request.size())) == 0;
        // Records this link's own margin so other processes space their next request by it.
        if (hold_) hold_->requestSent(clock_.uptime(), service_.pacing_.margin);
        return sent;
    }
    // False when the bus could not be had: the transaction fails at once.
    bool held() const { return held_; }
    os::Clock& clock() { return clock_; }

private:
    os::Clock& clock_;
    std::lock_guard<std::mutex> lock_;
    DDCService& service_;
    std::unique_ptr<os::AVLinkHold> hold_;
    bool held_ = false;
};

namespace {

std::string decodeUTF8(std::span<const std::uint8_t> bytes) {
    return os::decodedUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Looked up by name at each call; null when the platform lacks the symbol, which every caller
// checks.
IOAVServiceWriteI2CFn* writeI2C() { return Dyn::symbol<IOAVServiceWriteI2CFn>("IOAVServiceWriteI2C"); }
IOAVServiceReadI2CFn* readI2C() { return Dyn::symbol<IOAVServiceReadI2CFn>("IOAVServiceReadI2C"); }

}  // namespace

bool DDCService::isSupported() {
    // The read entry point is not required here; read, readCapabilities and edid give nothing
    // without it.
    return Dyn::has("IOAVServiceCreateWithService") && Dyn::has("IOAVServiceWriteI2C");
}

std::shared_ptr<DDCService> DDCService::create(io_service_t service) {
    auto createService = Dyn::symbol<IOAVServiceCreateWithServiceFn>("IOAVServiceCreateWithService");
    if (createService == nullptr) return nullptr;
    IOAVServiceRef handle = createService(nullptr, service);
    if (handle == nullptr) return nullptr;
    // Built with new because the constructor is private, out of std::make_shared's reach.
    return std::shared_ptr<DDCService>(new DDCService(handle));
}

DDCService::~DDCService() { os::machine().ioRegistry().releaseAVService(avService_); }

std::optional<VCPReading> DDCService::read(VCP vcp) {
    auto write = writeI2C();
    auto readBack = readI2C();
    if (write == nullptr || readBack == nullptr) return std::nullopt;
    auto code = static_cast<std::uint8_t>(vcp);
    auto request = getVCPRequest(code);
    std::optional<VCPReading> reading;
    DDCPacing before;
    {
        // The scope ends the turn before announce, which locks the same non-recursive mutex again.
        QueueTurn turn(*this);
        if (!turn.held()) return std::nullopt;
        auto& clock = turn.clock();
        // Snapshot taken under the queue, so announce compares against this transaction's own
        // changes only.
        before = pacing_;
        for (int attempt = 1; attempt <= kAttempts && !reading; ++attempt) {
            // Once pacing is set, each attempt waits longer than the last; from margin 0 the added
            // waits are 0, 2, 4 and 6 ms.
            auto margin = marginFor(attempt);
            if (!turn.send(write, request)) {
                // A failed write still waits, so the monitor is not sent requests back to back.
                clock.sleep(kGetRetryWait + margin);
                continue;
            }
            clock.sleep(kGetReplyWait + margin);
            std::array<std::uint8_t, kGetReplyLength> reply{};
            // Reads 12 bytes into a zeroed buffer; a failed read leaves reading empty and falls to
            // the retry wait.
            if (readBack(avService_, kChipAddress, kHostAddress, reply.data(), reply.size()) == 0)
                reading = parse(reply, code);
            if (reading) noteRead(attempt);
            else clock.sleep(kGetRetryWait + margin);
        }
    }
    announce(before);
    return reading;
}

bool DDCService::write(VCP vcp, std::uint16_t value) {
    auto write = writeI2C();
    if (write == nullptr) return false;
    auto packet = setVCPRequest(static_cast<std::uint8_t>(vcp), value);
    QueueTurn turn(*this);
    if (!turn.held()) return false;
    auto& clock = turn.clock();
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Returns on the first write the link accepts. No reply is read, so writes never teach the
        // pacing, but their retries still add the per-attempt margin.
        if (turn.send(write, packet)) return true;
        clock.sleep(kSetRetryWait + marginFor(attempt));
    }
    Log::error(fmt::format("DDC write {} = {} failed after 3 attempts", VCPs::name(vcp), value));
    return false;
}

std::optional<std::string> DDCService::capabilities() {
    auto read = readCapabilities();
    // A busy bus, a first chunk that never arrived, or a string that ended at once all leave empty
    // text and so give no value.
    if (!read || read->text.empty()) return std::nullopt;
    return std::move(read->text);
}

std::optional<CapabilitiesRead> DDCService::readCapabilities() {
    auto write = writeI2C();
    auto readBack = readI2C();
    if (write == nullptr || readBack == nullptr) return std::nullopt;
    CapabilitiesRead read;
    DDCPacing before;
    {
        QueueTurn turn(*this);
        // A busy bus gives an empty, incomplete read rather than no value.
        if (!turn.held()) return read;
        auto& clock = turn.clock();
        before = pacing_;
        std::uint16_t offset = 0;
        for (int chunk = 0; chunk < kMaxCapabilityChunks; ++chunk) {
            std::optional<std::vector<std::uint8_t>> payload;
            auto request = capabilitiesRequest(offset);
            for (int attempt = 1; attempt <= kAttempts && !payload; ++attempt) {
                auto margin = marginFor(attempt);
                if (!turn.send(write, request)) {
                    clock.sleep(kCapabilitiesRetryWait + margin);
                    continue;
                }
                clock.sleep(kCapabilitiesReplyWait + margin);
                std::array<std::uint8_t, kCapabilitiesReplyLength> reply{};
                if (readBack(avService_, kChipAddress, kHostAddress, reply.data(), reply.size()) == 0)
                    payload = parseCapabilityChunk(reply, offset);
                if (payload) noteRead(attempt);
                else clock.sleep(kCapabilitiesRetryWait + margin);
            }
            // A chunk that failed every attempt ends the read with what arrived, marked
            // incomplete.
            if (!payload) break;
            // An empty chunk closes the string: only then is it whole.
            if (payload->empty()) {
                read.complete = true;
                break;
            }
            read.text += decodeUTF8(*payload);
            // A 64-byte reply carries at most 60 payload bytes, so 96 chunks reach at most offset
            // 5760, well within 16 bits.
            offset = static_cast<std::uint16_t>(offset + payload->size());
            // Uses the learnt margin directly; it is 0 until pacing is set, as marginFor would
            // give.
            clock.sleep(kCapabilitiesChunkWait + pacing_.margin);
        }
    }
    announce(before);
    return read;
}

std::optional<std::array<std::uint8_t, DDCWire::kEDIDLength>> DDCService::edid() {
    auto readBack = readI2C();
    if (readBack == nullptr) return std::nullopt;
    QueueTurn turn(*this);
    if (!turn.held()) return std::nullopt;
    std::array<std::uint8_t, kEDIDLength> block{};
    // One read of 128 bytes from offset 0 at the EDID address, without retries, though still
    // spaced by the queue.
    if (readBack(avService_, kEDIDAddress, 0x00, block.data(), block.size()) != 0) return std::nullopt;
    constexpr std::array<std::uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // A block without the fixed 8-byte EDID header is refused.
    if (!std::equal(header.begin(), header.end(), block.begin())) return std::nullopt;
    return block;
}

bool DDCService::busHeld() const {
    // The queue mutex guards these fields, so the accessors wait for any running transaction to
    // end.
    std::lock_guard lock(queueMutex);
    return busHeld_;
}

DDCPacing DDCService::pacing() const {
    std::lock_guard lock(queueMutex);
    return pacing_;
}

void DDCService::setPacing(DDCPacing pacing, std::function<void(const DDCPacing&)> onChange) {
    std::lock_guard lock(queueMutex);
    pacing_ = pacing;
    learns_ = true;
    onPacingChange_ = std::move(onChange);
}

void DDCService::shareBus(bool shared) {
    std::lock_guard lock(queueMutex);
    sharesBus_ = shared;
}

std::optional<std::string> DDCService::busyBus() {
    std::lock_guard lock(queueMutex);
    return busyReport;
}

std::chrono::microseconds DDCService::marginFor(int attempt) const {
    return learns_ ? pacing_.forAttempt(attempt) : std::chrono::microseconds(0);
}

void DDCService::noteRead(int attempts) {
    if (learns_) pacing_.noteRead(attempts);
}

void DDCService::announce(const DDCPacing& before) {
    DDCPacing now;
    std::function<void(const DDCPacing&)> listener;
    {
        std::lock_guard lock(queueMutex);
        // Only a change to the margin or the floor is announced, not a clean read that merely
        // counts.
        if (!pacing_.learntDiffers(before) || !onPacingChange_) return;
        now = pacing_;
        // Copies are taken under the lock and the call runs outside it, so the listener may call
        // pacing() or start a transaction.
        listener = onPacingChange_;
    }
    listener(now);
}

}  // namespace halvane
