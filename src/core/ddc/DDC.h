#pragma once
// DDC/CI to one monitor over the I2C link of its display connection: read and
// write one VCP feature, read the capabilities string, read the EDID block.
// Every transaction runs on one process-wide serial queue, spaced at least
// 30 ms from the previous one across all monitors.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/EntryPoints.h"

namespace halvane {

class QueueTurn;

enum class VCP : std::uint8_t {
    brightness = 0x10,
    contrast = 0x12,
    volume = 0x62,
    mute = 0x8D,
    powerMode = 0xD6,
    inputSource = 0x60,
};

namespace VCPs {
inline constexpr VCP all[] = {VCP::brightness, VCP::contrast, VCP::volume, VCP::mute, VCP::powerMode, VCP::inputSource};
std::optional<VCP> fromRawValue(std::uint8_t code);
// The case name, as log lines print it.
const char* name(VCP vcp);
}  // namespace VCPs

struct VCPReading {
    std::uint16_t current = 0;
    std::uint16_t maximum = 0;
    // current / maximum as a fraction; 0 when the maximum is 0.
    double percent() const { return maximum == 0 ? 0.0 : static_cast<double>(current) / maximum; }
    friend bool operator==(const VCPReading&, const VCPReading&) = default;
};

namespace DDCWire {
inline constexpr std::uint32_t kChipAddress = 0x37;     // the monitor's DDC/CI address
inline constexpr std::uint32_t kHostAddress = 0x51;     // data address / read offset
inline constexpr std::uint32_t kEDIDAddress = 0x50;
inline constexpr std::uint8_t kDestination = 0x6E;
inline constexpr std::uint8_t kGetVCP = 0x01;
inline constexpr std::uint8_t kGetVCPReply = 0x02;
inline constexpr std::uint8_t kSetVCP = 0x03;
inline constexpr std::uint8_t kCapabilitiesRequest = 0xF3;
inline constexpr std::uint8_t kCapabilitiesReply = 0xE3;
inline constexpr std::size_t kGetReplyLength = 12;
inline constexpr std::size_t kCapabilitiesReplyLength = 64;
inline constexpr std::size_t kEDIDLength = 128;
inline constexpr int kAttempts = 4;
inline constexpr int kMaxCapabilityChunks = 96;

using namespace std::chrono_literals;
inline constexpr auto kSettle = 30ms;
inline constexpr auto kGetReplyWait = 40ms;
inline constexpr auto kGetRetryWait = 30ms;
inline constexpr auto kSetRetryWait = 20ms;
inline constexpr auto kCapabilitiesReplyWait = 60ms;
inline constexpr auto kCapabilitiesRetryWait = 40ms;
inline constexpr auto kCapabilitiesChunkWait = 20ms;

// XOR of the destination address 0x6E, the source 0x51 and every packet byte.
std::uint8_t checksum(std::span<const std::uint8_t> packet);
std::array<std::uint8_t, 4> getVCPRequest(std::uint8_t code);
std::array<std::uint8_t, 6> setVCPRequest(std::uint8_t code, std::uint16_t value);
std::array<std::uint8_t, 5> capabilitiesRequest(std::uint16_t offset);
// Finds a Get VCP Feature reply for `code` anywhere in the buffer.
std::optional<VCPReading> parse(std::span<const std::uint8_t> reply, std::uint8_t code);
// The payload of a Capabilities Reply for `offset`; empty means the end.
std::optional<std::vector<std::uint8_t>> parseCapabilityChunk(std::span<const std::uint8_t> reply,
                                                             std::uint16_t offset);
}  // namespace DDCWire

// What one monitor has taught the transport about its timing: a margin added
// to every wait the protocol sets (the spacing before each transaction, the
// wait for a reply, between capabilities chunks, before a retry). Only reads
// teach it, since a write that arrives too early is acknowledged and silently
// dropped. Within one read each retry waits longer than the attempt before
// (the margin raised once per failed attempt), and a read that succeeds only
// after retries keeps the margin that worked, remembering the one that failed
// as a floor. Clean reads ease the margin down towards that floor, and the
// floor itself is forgotten more slowly, so a monitor that got quicker gets
// quicker waits back. A read that fails every attempt says nothing about
// timing (the monitor may be off) and changes nothing. The margin never
// exceeds kMaxMargin.
struct DDCPacing {
    using Microseconds = std::chrono::microseconds;
    static constexpr Microseconds kStep{2000};
    static constexpr Microseconds kEase{250};
    static constexpr Microseconds kMaxMargin{50000};
    static constexpr std::uint32_t kEaseAfter = 32;     // clean reads per easing step
    static constexpr std::uint32_t kForgetAfter = 256;  // clean reads per easing of the floor

    Microseconds margin{0};
    // The margin at which the last retry happened; absent once forgotten.
    std::optional<Microseconds> retriedAt;
    // Clean reads since the last retry or easing of the floor.
    std::uint32_t cleanReads = 0;

    // The margin after a failed attempt at `margin`.
    static Microseconds raised(Microseconds margin);
    // The margin of the given attempt (1 the first) of a read.
    Microseconds forAttempt(int attempt) const;
    // A read or capabilities chunk that needed `attempts` attempts and succeeded.
    void noteRead(int attempts);
    // As many easing steps as `steps` runs of kEaseAfter clean reads give.
    void ease(std::uint32_t steps);
    // What is worth keeping changed: the margin or its floor (not the count).
    bool learntDiffers(const DDCPacing& other) const { return margin != other.margin || retriedAt != other.retriedAt; }
    friend bool operator==(const DDCPacing&, const DDCPacing&) = default;

private:
    void easeOnce();
};

// A capabilities string as read: complete when the monitor sent its closing
// empty chunk, else what arrived before the read ended.
struct CapabilitiesRead {
    std::string text;
    bool complete = false;
    friend bool operator==(const CapabilitiesRead&, const CapabilitiesRead&) = default;
};

class DDCService {
public:
    // Both IOAVServiceCreateWithService and IOAVServiceWriteI2C are there.
    static bool isSupported();
    // A link for one registry entry (not consumed); absent when the platform
    // cannot open one.
    static std::shared_ptr<DDCService> create(io_service_t service);
    ~DDCService();
    DDCService(const DDCService&) = delete;
    DDCService& operator=(const DDCService&) = delete;

    std::optional<VCPReading> read(VCP vcp);
    bool write(VCP vcp, std::uint16_t value);
    // The text as read, complete or not; absent when nothing arrived.
    std::optional<std::string> capabilities();
    // The text and whether it is whole; absent when the entry points are missing.
    std::optional<CapabilitiesRead> readCapabilities();
    std::optional<std::array<std::uint8_t, DDCWire::kEDIDLength>> edid();

    // The monitor's timing as learnt so far, and who hears of each change to
    // its margin (called outside the transport's queue). A transport learns
    // only once its pacing was set: until then every wait is the protocol's own.
    DDCPacing pacing() const;
    void setPacing(DDCPacing pacing, std::function<void(const DDCPacing&)> onChange = {});
    // Each transaction also holds the link's bus against other processes and
    // keeps the spacing from their transactions (a machine that shares buses).
    void shareBus(bool shared);

    // How long a transaction waits for another process to let go of the bus.
    static constexpr std::chrono::milliseconds kBusPatience{5000};
    // Why a transaction of this process found its bus held by another process
    // for longer than that; absent when none did.
    static std::optional<std::string> busyBus();
    // Whether a transaction of this link found its bus held that long: what
    // failed says nothing about the monitor.
    bool busHeld() const;

private:
    explicit DDCService(IOAVServiceRef handle) : avService_(handle) {}
    friend class QueueTurn;
    // The margin of an attempt, and what a read teaches (nothing until the
    // pacing was set). Called with the queue held.
    std::chrono::microseconds marginFor(int attempt) const;
    void noteRead(int attempts);
    // Calls the listener when a transaction changed the margin or its floor.
    void announce(const DDCPacing& before);
    IOAVServiceRef avService_;
    // Touched only while the transport's queue is held.
    DDCPacing pacing_;
    bool learns_ = false;
    bool sharesBus_ = false;
    bool busHeld_ = false;
    std::function<void(const DDCPacing&)> onPacingChange_;
};

}  // namespace halvane
