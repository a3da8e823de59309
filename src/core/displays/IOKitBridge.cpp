/*
 * Finds the IOKit framebuffer service behind a window-server display and uses it for the EDID,
 * product attributes and rotation probes. ownFramebufferService() tries three direct lookups;
 * framebufferService() falls back to matching vendor and model through matchByIdentity(). Every
 * service returned is owned by the caller, who must release it, as ownEDID() and probeRotation()
 * do. Symbols that may be absent are resolved at run time through Dyn, so a missing one only skips
 * that path.
 */
#include "core/displays/IOKitBridge.h"

#include <fmt/format.h>

#include "core/displays/ConnectionType.h"
#include "core/displays/EDIDSummary.h"
#include "core/services/Dyn.h"
#include "core/services/Log.h"
#include "os/Machine.h"

namespace halvane::IOKitBridge {
namespace {

// Only services with product attributes take part. A vendor and model match returns at once;
// otherwise the first non-matching service is kept and the rest released, and it is returned only
// when it was the sole candidate.
std::optional<io_service_t> matchByIdentity(DisplayID display) {
    auto& io = os::machine().ioRegistry();
    auto& windowServer = os::machine().windowServer();
    auto vendor = windowServer.vendorNumber(display);
    auto model = windowServer.modelNumber(display);
    std::optional<io_service_t> candidate;
    int candidates = 0;
    for (const char* className : kFramebufferClasses) {
        auto services = io.matchingServices(className);
        if (!services) continue;
        for (io_service_t service : *services) {
            auto attributes = productAttributes(service);
            if (!attributes) {
                io.release(service);
                continue;
            }
            auto number = [&](const char* key) -> std::optional<std::int64_t> {
                auto it = attributes->find(key);
                return it == attributes->end() ? std::nullopt : it->second.integerValue();
            };
            auto manufacturer = number("LegacyManufacturerID");
            auto product = number("ProductID");
            // Only the low 16 bits of ProductID are compared: 0x1_A0B1 matches model 0xA0B1.
            if (manufacturer && product && static_cast<std::uint32_t>(*manufacturer) == vendor &&
                (static_cast<std::uint64_t>(*product) & 0xFFFF) == model) {
                if (candidate) io.release(*candidate);
                // Release whatever else this enumeration still holds.
                bool after = false;
                // Services before this one were already released or kept as candidate; only those
                // after it are still held.
                for (io_service_t rest : *services) {
                    if (after) io.release(rest);
                    after = after || rest == service;
                }
                return service;
            }
            ++candidates;
            if (!candidate) candidate = service;
            else io.release(service);
        }
    }
    // With zero candidates this returns nullopt; with two or more, guessing could pick the wrong
    // twin, so none is returned.
    if (candidates < 2) return candidate;
    io.release(*candidate);
    Log::error(fmt::format("no framebuffer identity match for display {} among {} candidates", display, candidates));
    return std::nullopt;
}

}  // namespace

// Nullopt when DisplayAttributes is missing, not a dictionary or empty, or when it lacks a
// ProductAttributes dictionary.
std::optional<os::PropertyDictionary> productAttributes(io_service_t service) {
    auto attributes = os::machine().ioRegistry().property(service, "DisplayAttributes");
    if (!attributes) return std::nullopt;
    auto dict = attributes->get<os::PropertyDictionary>();
    if (dict == nullptr || dict->empty()) return std::nullopt;
    auto product = dict->find("ProductAttributes");
    if (product == dict->end() || !product->second.is<os::PropertyDictionary>()) return std::nullopt;
    return *product->second.get<os::PropertyDictionary>();
}

std::optional<io_service_t> framebufferService(DisplayID display) {
    if (auto own = ownFramebufferService(display)) return own;
    return matchByIdentity(display);
}

// Uses only the display's own service, never the identity fallback, so twins never share an EDID;
// the first listed property holding at least 128 bytes wins.
std::optional<os::Bytes> ownEDID(DisplayID display) {
    auto service = ownFramebufferService(display);
    if (!service) return std::nullopt;
    auto& io = os::machine().ioRegistry();
    std::optional<os::Bytes> found;
    for (const char* key : kEDIDProperties) {
        auto value = io.property(*service, key);
        if (const auto* bytes = value ? value->get<os::Bytes>() : nullptr;
            bytes != nullptr && bytes->size() >= EDIDLayout::baseBlockSize) {
            found = *bytes;
            break;
        }
    }
    io.release(*service);
    return found;
}

// The first two lookups are retained here so every path hands the caller one reference to release.
std::optional<io_service_t> ownFramebufferService(DisplayID display) {
    auto& io = os::machine().ioRegistry();
    if (auto forNumber = Dyn::symbol<CGSServiceForDisplayNumberFn>("CGSServiceForDisplayNumber")) {
        io_service_t service = 0;
        if (forNumber(display, &service) == 0 && service != 0) {
            io.retain(service);
            return service;
        }
    }
    if (auto port = Dyn::symbol<CGDisplayIOServicePortFn>("CGDisplayIOServicePort")) {
        if (io_service_t service = port(display); service != 0) {
            io.retain(service);
            return service;
        }
    }
    if (auto info = CoreDisplayInfo::dictionary(display)) {
        if (auto location = info->find("IODisplayLocation"); location != info->end())
            if (auto path = location->second.get<std::string>())
                if (io_service_t service = io.entryFromPath(*path); service != 0) return service;
    }
    return std::nullopt;
}

// Each service returned is still held and must be released by the caller; those not marked
// External are released here.
std::vector<io_service_t> externalAVServices() {
    auto& io = os::machine().ioRegistry();
    auto services = io.matchingServices("DCPAVServiceProxy");
    if (!services) return {};
    std::vector<io_service_t> external;
    for (io_service_t service : *services) {
        auto location = io.property(service, "Location");
        if (location && location->get<std::string>() && *location->get<std::string>() == "External")
            external.push_back(service);
        else
            io.release(service);
    }
    return external;
}

// The rotation's quarter turns go in the upper 16 bits: ninety gives index 1, so 0x400 + 65536 =
// 0x10400.
std::uint32_t rotationProbeOptions(Rotation rotation) {
    auto index = static_cast<std::uint32_t>(rotation) / 90;
    return 0x400 + index * 65536;
}

std::optional<kern_return_t> probeRotation(Rotation rotation, DisplayID display) {
    auto probe = Dyn::symbol<IOServiceRequestProbeFn>("IOServiceRequestProbe");
    if (probe == nullptr) {
        Log::error("IOServiceRequestProbe unavailable on this system");
        return std::nullopt;
    }
    auto service = framebufferService(display);
    if (!service) {
        Log::error(fmt::format("no framebuffer service for display {}", display));
        return std::nullopt;
    }
    kern_return_t status = probe(*service, rotationProbeOptions(rotation));
    Log::info(fmt::format("rotation probe display={} angle={} kr=0x{:08X}", display, static_cast<int>(rotation),
                          static_cast<std::uint32_t>(status)));
    os::machine().ioRegistry().release(*service);
    return status;
}

// False both when the probe could not be sent and when it returned any nonzero status.
bool requestRotation(Rotation rotation, DisplayID display) { return probeRotation(rotation, display) == 0; }

}  // namespace halvane::IOKitBridge
