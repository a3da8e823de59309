// The rig's IOKit registry, the I2C links to its monitors, and framebuffer
// probes. Each entry of "monitors" is one AV service proxy, in registry order;
// behind an external one sits a simulated DDC/CI monitor that parses real
// request packets and answers with real reply packets.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sim/RigMachine.h"
#include "sim/RigServices.h"

// An open I2C link to the monitor behind one AV service proxy.
struct HVAVService {
    std::size_t monitor = 0;
};

namespace halvane::sim {
namespace {

using namespace std::chrono_literals;

constexpr kern_return_t kSuccess = 0;
constexpr kern_return_t kIOReturnError = static_cast<kern_return_t>(0xe00002bc);
constexpr kern_return_t kIOReturnNotFound = static_cast<kern_return_t>(0xe00002f0);
constexpr kern_return_t kIOReturnNoResponse = static_cast<kern_return_t>(0xe00002ed);
constexpr CGError kCGFailure = 1000;

constexpr io_service_t kFramebufferBase = 0x1000;
constexpr io_service_t kAVProxyBase = 0x2000;

constexpr std::uint8_t kHostReplyAddress = 0x50;  // replies are checksummed against the virtual host 0x50
constexpr std::size_t kDefaultChunk = 32;

std::string hex(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
    return text;
}

std::uint8_t code(const std::string& key) { return static_cast<std::uint8_t>(std::stoul(key, nullptr, 16)); }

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

const Json* vcpEntry(const Json& monitor, std::uint8_t vcp) {
    auto table = monitor.find("vcp");
    if (table == monitor.end() || !table->is_object()) return nullptr;
    for (auto it = table->begin(); it != table->end(); ++it)
        if (code(it.key()) == vcp && it->is_array() && it->size() == 2) return &*it;
    return nullptr;
}

void sealReply(std::vector<std::uint8_t>& reply) {
    std::uint8_t sum = kHostReplyAddress;
    for (auto byte : reply) sum ^= byte;
    reply.push_back(sum);
}

}  // namespace

RigIO::RigIO(RigFile& rig, os::Clock& clock) : rig_(rig), clock_(clock) {}
RigIO::~RigIO() = default;

const Json* RigIO::monitor(std::size_t index) const {
    const auto& monitors = arrayAt(rig_.doc(), "monitors");
    if (index >= monitors.size()) return nullptr;
    return &rig_.doc()["monitors"][index];
}

const Json* RigIO::framebufferOf(CGDirectDisplayID display, std::size_t* index) const {
    const auto& displays = arrayAt(rig_.doc(), "displays");
    for (std::size_t i = 0; i < displays.size(); ++i) {
        if (displays[i]["id"].get<std::uint64_t>() != display) continue;
        auto& d = rig_.doc()["displays"][i];
        if (!d.contains("framebuffer") || !d["framebuffer"].is_object()) return nullptr;
        if (index != nullptr) *index = i;
        return &d["framebuffer"];
    }
    return nullptr;
}

std::optional<std::vector<io_service_t>> RigIO::matchingServices(std::string_view className) {
    if (objectAt(rig_.doc(), "system").value("ioMatchingFails", false)) return std::nullopt;
    std::vector<io_service_t> services;
    if (className == "DCPAVServiceProxy") {
        auto count = arrayAt(rig_.doc(), "monitors").size();
        for (std::size_t i = 0; i < count; ++i) services.push_back(kAVProxyBase + static_cast<io_service_t>(i));
    } else {
        const auto& displays = arrayAt(rig_.doc(), "displays");
        for (std::size_t i = 0; i < displays.size(); ++i) {
            const auto& d = displays[i];
            if (isOnline(d, clock_) && d.contains("framebuffer") &&
                d["framebuffer"].value("class", "AppleCLCD2") == className)
                services.push_back(kFramebufferBase + static_cast<io_service_t>(i));
        }
    }
    std::lock_guard lock(mutex_);
    for (auto service : services) ++references_[service];
    return services;
}

std::optional<os::PropertyValue> RigIO::property(io_service_t service, std::string_view key) {
    if (service >= kAVProxyBase) {
        auto* m = monitor(service - kAVProxyBase);
        if (m == nullptr) return std::nullopt;
        if (key == "Location") return os::PropertyValue(m->value("location", "External"));
        return std::nullopt;
    }
    if (service >= kFramebufferBase) {
        const auto& displays = arrayAt(rig_.doc(), "displays");
        auto index = service - kFramebufferBase;
        if (index >= displays.size()) return std::nullopt;
        const auto& properties = objectAt(objectAt(displays[index], "framebuffer"), "properties");
        if (auto it = properties.find(std::string(key)); it != properties.end()) return toPropertyValue(*it);
    }
    return std::nullopt;
}

io_service_t RigIO::entryFromPath(std::string_view path) {
    const auto& displays = arrayAt(rig_.doc(), "displays");
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const auto& fb = objectAt(displays[i], "framebuffer");
        if (fb.value("path", "") == path && !path.empty()) {
            auto service = kFramebufferBase + static_cast<io_service_t>(i);
            std::lock_guard lock(mutex_);
            ++references_[service];
            return service;
        }
    }
    return 0;
}

void RigIO::retain(io_service_t service) {
    std::lock_guard lock(mutex_);
    ++references_[service];
}

void RigIO::release(io_service_t service) {
    std::lock_guard lock(mutex_);
    if (auto it = references_.find(service); it != references_.end() && --it->second == 0) references_.erase(it);
}

int RigIO::outstandingReferences() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [service, count] : references_) total += count;
    return total;
}

int RigIO::openAVServices() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(avServices_.size());
}

IOAVServiceRef RigIO::createAVService(io_service_t service) {
    if (service < kAVProxyBase || monitor(service - kAVProxyBase) == nullptr) return nullptr;
    auto link = std::make_unique<HVAVService>();
    link->monitor = service - kAVProxyBase;
    std::lock_guard lock(mutex_);
    auto* handle = link.get();
    avServices_.emplace(handle, std::move(link));
    return handle;
}

void RigIO::releaseAVService(IOAVServiceRef service) {
    std::lock_guard lock(mutex_);
    avServices_.erase(service);
}

bool RigIO::handleRequest(std::size_t index, const Json& m, const std::vector<std::uint8_t>& packet) {
    // packet: length byte, message, checksum.
    auto& state = monitors_[index];
    std::uint8_t opcode = packet[1];
    const Json faults = objectAt(m, "faults");  // a copy: handling a request may rewrite the rig
    auto now = clock_.uptime();
    if (opcode == 0x01 && packet.size() == 4) {
        std::uint8_t vcp = packet[2];
        const Json* entry = vcpEntry(m, vcp);
        std::uint16_t current = entry ? (*entry)[0].get<std::uint16_t>() : 0;
        std::uint16_t maximum = entry ? (*entry)[1].get<std::uint16_t>() : 0;
        std::uint8_t result = entry ? 0x00 : 0x01;
        state.reply = {0x6E, 0x88, 0x02, result, vcp, 0x00, static_cast<std::uint8_t>(maximum >> 8),
                       static_cast<std::uint8_t>(maximum), static_cast<std::uint8_t>(current >> 8),
                       static_cast<std::uint8_t>(current)};
        sealReply(state.reply);
        state.replyReadyAt = now + 40ms;
    } else if (opcode == 0x03 && packet.size() == 6) {
        std::uint8_t vcp = packet[2];
        std::uint16_t value = static_cast<std::uint16_t>(packet[3] << 8 | packet[4]);
        state.reply.clear();
        if (vcpEntry(m, vcp) == nullptr) {
            rig_.trace(fmt::format("monitor link={} ignores set 0x{:02x}", index, vcp));
            return true;
        }
        rig_.trace(fmt::format("monitor link={} set 0x{:02x} = {}", index, vcp, value));
        bool saved = rig_.update([&](Json& doc) {
            auto& table = doc["monitors"][index]["vcp"];
            for (auto it = table.begin(); it != table.end(); ++it)
                if (code(it.key()) == vcp) (*it)[0] = value;
        });
        // A setting the monitor cannot keep is a write that failed.
        if (!saved) return false;
    } else if (opcode == 0xF3 && packet.size() == 5) {
        std::uint16_t offset = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
        std::string text = m.value("capabilities", "");
        if (faults.contains("truncateCapabilities"))
            text = text.substr(0, std::min(text.size(), numberAt<std::size_t>(faults, "truncateCapabilities")));
        auto chunkSize = numberAt(faults, "chunkSize", kDefaultChunk);
        auto start = std::min<std::size_t>(offset, text.size());
        auto data = text.substr(start, std::min(chunkSize, text.size() - start));
        std::uint16_t answered = faults.value("wrongOffset", false) ? static_cast<std::uint16_t>(offset + 1) : offset;
        state.reply = {0x6E, static_cast<std::uint8_t>(0x80 | ((3 + data.size()) & 0x7F)), 0xE3,
                       static_cast<std::uint8_t>(answered >> 8), static_cast<std::uint8_t>(answered)};
        state.reply.insert(state.reply.end(), data.begin(), data.end());
        sealReply(state.reply);
        state.replyReadyAt = now + 60ms;
        if (faults.contains("failChunk")) {
            const auto& failChunk = faults["failChunk"];
            auto failing = numberAt<std::int64_t>(failChunk, "index", -1) * static_cast<std::int64_t>(chunkSize);
            if (failing == offset && state.chunkFailures[offset]++ < numberAt<std::int32_t>(failChunk, "times"))
                state.reply.clear();  // the monitor never answers this one
        }
    } else {
        rig_.trace(fmt::format("monitor link={} ignores opcode 0x{:02x}", index, opcode));
        return true;
    }
    if (faults.value("garbled", false) && state.reply.size() > 2) state.reply[2] ^= 0x5A;
    return true;
}

kern_return_t RigIO::writeI2C(IOAVServiceRef service, std::uint32_t chip, std::uint32_t dataAddress,
                              const void* bytes, std::uint32_t length) {
    std::lock_guard lock(mutex_);
    if (avServices_.find(service) == avServices_.end() || bytes == nullptr) return kIOReturnError;
    auto index = service->monitor;
    const Json* m = monitor(index);
    auto data = static_cast<const std::uint8_t*>(bytes);
    rig_.trace(fmt::format("i2c write link={} chip=0x{:02x} data=0x{:02x} [{}]", index, chip, dataAddress,
                           hex(data, length)));
    const Json faults = objectAt(*m, "faults");  // a copy: handling a request may rewrite the rig
    if (m->value("location", "External") != "External" || faults.value("silent", false) ||
        faults.value("nakWrites", false) || chip != 0x37 || dataAddress != 0x51)
        return kIOReturnNoResponse;

    auto& state = monitors_[index];
    auto now = clock_.uptime();
    bool tooSoon = m->value("strictTiming", false) && state.lastRequest && now - *state.lastRequest < 30ms;
    auto previousRequest = state.lastRequest;
    state.lastRequest = now;
    std::vector<std::uint8_t> packet(data, data + length);
    // A request the monitor cannot take is dropped: acknowledged on the wire, never acted on.
    if (tooSoon) {
        state.reply.clear();
        rig_.trace(fmt::format("monitor link={} dropped a request sent too soon", index));
        return kSuccess;
    }
    if (packet.size() < 3 || (packet[0] & 0x80) == 0 || (packet[0] & 0x7F) + 2u != packet.size()) {
        rig_.trace(fmt::format("monitor link={} ignores a malformed packet", index));
        return kSuccess;
    }
    std::uint8_t sum = 0x6E ^ 0x51;
    for (std::size_t i = 0; i + 1 < packet.size(); ++i) sum ^= packet[i];
    if (sum != packet.back()) {
        state.reply.clear();
        rig_.trace(fmt::format("monitor link={} ignores a bad checksum", index));
        return kSuccess;
    }
    if (handleRequest(index, *m, packet)) return kSuccess;
    // Not acknowledged: as far as the monitor's timing goes, it never arrived.
    state.lastRequest = previousRequest;
    return kIOReturnError;
}

kern_return_t RigIO::readI2C(IOAVServiceRef service, std::uint32_t chip, std::uint32_t offset, void* bytes,
                             std::uint32_t length) {
    std::lock_guard lock(mutex_);
    if (avServices_.find(service) == avServices_.end() || bytes == nullptr) return kIOReturnError;
    auto index = service->monitor;
    const Json* m = monitor(index);
    auto out = static_cast<std::uint8_t*>(bytes);
    const Json faults = objectAt(*m, "faults");  // a copy: handling a request may rewrite the rig
    auto fail = [&](const char* why) {
        rig_.trace(fmt::format("i2c read link={} chip=0x{:02x} offset=0x{:02x} len={} -> {}", index, chip, offset,
                               length, why));
        return kIOReturnNoResponse;
    };
    if (m->value("location", "External") != "External" || faults.value("silent", false)) return fail("no answer");

    if (chip == 0x50) {
        auto edid = bytesFromHex(m->value("edid", ""));
        if (edid.empty()) return fail("no EDID");
        std::memset(out, 0, length);
        for (std::size_t i = 0; i < length && offset + i < edid.size(); ++i) out[i] = edid[offset + i];
    } else if (chip == 0x37 && offset == 0x51) {
        auto& state = monitors_[index];
        if (state.reply.empty()) return fail("nothing to read");
        if (m->value("strictTiming", false) && clock_.uptime() < state.replyReadyAt) return fail("reply not ready");
        std::memset(out, 0, length);
        std::memcpy(out, state.reply.data(), std::min<std::size_t>(length, state.reply.size()));
        state.reply.clear();
    } else {
        return fail("no device");
    }
    rig_.trace(fmt::format("i2c read link={} chip=0x{:02x} offset=0x{:02x} len={} -> [{}]", index, chip, offset,
                           length, hex(out, length)));
    return kSuccess;
}

CGError RigIO::serviceForDisplay(CGDirectDisplayID display, io_service_t* service) {
    std::size_t index = 0;
    auto* fb = framebufferOf(display, &index);
    if (fb == nullptr || service == nullptr || !fb->value("byDisplayNumber", true)) return kCGFailure;
    *service = kFramebufferBase + static_cast<io_service_t>(index);
    return 0;
}

io_service_t RigIO::displayIOServicePort(CGDirectDisplayID display) {
    std::size_t index = 0;
    auto* fb = framebufferOf(display, &index);
    if (fb == nullptr || !fb->value("byServicePort", true)) return 0;
    return kFramebufferBase + static_cast<io_service_t>(index);
}

kern_return_t RigIO::requestProbe(io_service_t service, std::uint32_t options) {
    const auto& displays = arrayAt(rig_.doc(), "displays");
    kern_return_t status = kIOReturnNotFound;
    if (service >= kFramebufferBase && service < kAVProxyBase && service - kFramebufferBase < displays.size())
        status = static_cast<kern_return_t>(
            numberAt<std::int64_t>(objectAt(displays[service - kFramebufferBase], "framebuffer"), "probeStatus"));
    rig_.trace(fmt::format("IOServiceRequestProbe service=0x{:x} options=0x{:x} -> {}", service, options, status));
    return status;
}

}  // namespace halvane::sim
