#pragma once
// DDC/CI to one monitor over the I2C link of its display connection: read and
// write one VCP feature, read the capabilities string, read the EDID block.
// Every transaction runs on one process-wide serial queue, spaced at least
// 30 ms from the previous one across all monitors.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/EntryPoints.h"

namespace halvane {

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
    std::optional<std::string> capabilities();
    std::optional<std::array<std::uint8_t, DDCWire::kEDIDLength>> edid();

private:
    explicit DDCService(IOAVServiceRef handle) : avService_(handle) {}
    IOAVServiceRef avService_;
};

}  // namespace halvane
