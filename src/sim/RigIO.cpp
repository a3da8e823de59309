// The rig's IOKit registry, the I2C links to its monitors, and framebuffer
// probes. Each entry of "monitors" is one AV service proxy, in registry order;
// behind an external one sits a simulated DDC/CI monitor (sim/DDCMonitor).
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sim/DDCMonitor.h"
#include "sim/RigMachine.h"
#include "sim/RigServices.h"

// An open I2C link to the monitor behind one AV service proxy.
struct HVAVService {
    std::size_t monitor = 0;
};

namespace halvane::sim {
namespace {

using namespace std::chrono_literals;

constexpr kern_return_t kIOReturnSuccess = 0;
constexpr kern_return_t kIOReturnError = static_cast<kern_return_t>(0xe00002bc);
constexpr kern_return_t kIOReturnNotFound = static_cast<kern_return_t>(0xe00002f0);
constexpr kern_return_t kIOReturnNoResponse = static_cast<kern_return_t>(0xe00002ed);
constexpr CGError kCGFailure = 1000;

constexpr io_service_t kFramebufferBase = 0x1000;
constexpr io_service_t kAVProxyBase = 0x2000;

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
        // The EDID of the monitor on the link, as the platform's proxies carry it.
        if (key == "EDID" && m->contains("edid"))
            if (auto edid = bytesFromHex(m->value("edid", "")); !edid.empty()) return os::PropertyValue(std::move(edid));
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

DDCMonitor& RigIO::monitorOnLink(std::size_t index) {
    auto it = monitors_.find(index);
    if (it != monitors_.end()) return it->second;
    DDCMonitor::Host host;
    host.trace = [this](std::string_view line) { rig_.trace(line); };
    host.store = [this, index](std::uint8_t vcp, std::uint16_t value) {
        return rig_.update([&](Json& doc) {
            auto& table = doc["monitors"][index]["vcp"];
            for (auto entry = table.begin(); entry != table.end(); ++entry)
                if (static_cast<std::uint8_t>(std::stoul(entry.key(), nullptr, 16)) == vcp) (*entry)[0] = value;
        });
    };
    return monitors_.emplace(index, DDCMonitor(index, std::move(host))).first->second;
}

namespace {
kern_return_t statusOf(DDCMonitor::Answer answer) {
    switch (answer) {
        case DDCMonitor::Answer::ok: return kIOReturnSuccess;
        case DDCMonitor::Answer::noResponse: return kIOReturnNoResponse;
        case DDCMonitor::Answer::error: break;
    }
    return kIOReturnError;
}
}  // namespace

kern_return_t RigIO::writeI2C(IOAVServiceRef service, std::uint32_t chip, std::uint32_t dataAddress,
                              const void* bytes, std::uint32_t length) {
    std::lock_guard lock(mutex_);
    if (avServices_.find(service) == avServices_.end() || bytes == nullptr) return kIOReturnError;
    auto index = service->monitor;
    return statusOf(monitorOnLink(index).write(*monitor(index), chip, dataAddress,
                                               static_cast<const std::uint8_t*>(bytes), length, clock_.uptime()));
}

kern_return_t RigIO::readI2C(IOAVServiceRef service, std::uint32_t chip, std::uint32_t offset, void* bytes,
                             std::uint32_t length) {
    std::lock_guard lock(mutex_);
    if (avServices_.find(service) == avServices_.end() || bytes == nullptr) return kIOReturnError;
    auto index = service->monitor;
    return statusOf(monitorOnLink(index).read(*monitor(index), chip, offset, static_cast<std::uint8_t*>(bytes),
                                              length, clock_.uptime()));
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
