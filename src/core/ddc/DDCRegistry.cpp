#include "core/ddc/DDCRegistry.h"

#include <fmt/format.h>

#include "core/services/Defaults.h"
#include "core/displays/DisplayRegistry.h"
#include "core/displays/IOKitBridge.h"
#include "core/services/Log.h"
#include "os/Machine.h"

namespace halvane {
namespace {

// The stored overrides; any value that is not an integer voids them all.
std::map<std::string, std::int64_t> decodeOverrides(const os::PropertyValue* stored) {
    std::map<std::string, std::int64_t> overrides;
    auto dict = stored ? stored->get<os::PropertyDictionary>() : nullptr;
    if (dict == nullptr) return {};
    for (const auto& [key, value] : *dict) {
        auto integer = value.get<std::int64_t>();
        if (integer == nullptr) return {};
        overrides.emplace(key, *integer);
    }
    return overrides;
}

std::map<std::string, std::int64_t> storedOverrides() {
    auto stored = Defaults::shared().object(DDCRegistry::kOverridesKey);
    return decodeOverrides(stored ? &*stored : nullptr);
}

bool cannotCarryDDC(const DisplayInfo& display) {
    using Kind = ConnectionType::Kind;
    auto kind = display.connection.kind;
    return display.isBuiltin || kind == Kind::builtIn || kind == Kind::airPlay || kind == Kind::virtualDevice;
}

}  // namespace

DDCRegistry::DDCRegistry() : channelOverrides_(storedOverrides()) {}

DDCRegistry& DDCRegistry::shared() {
    // Kept until the process ends; never torn down behind a running engine.
    static auto* registry = new DDCRegistry;
    return *registry;
}

std::shared_ptr<DDCService> DDCRegistry::service(const DisplayInfo& display) {
    if (cannotCarryDDC(display)) return nullptr;
    if (!DDCService::isSupported()) return nullptr;
    std::lock_guard lock(lock_);
    if (auto it = services_.find(display.id); it != services_.end()) return it->second;
    if (probed_.contains(display.id)) return nullptr;
    probed_.insert(display.id);

    auto links = IOKitBridge::externalAVServices();
    if (links.empty()) return nullptr;
    std::int64_t index = 0;
    std::int64_t position = 0;
    // Positions count only the displays that can have a link: an AirPlay or
    // virtual display listed before a monitor must not shift it onto the next link.
    for (const auto& d : DisplayRegistry::shared().onlineDisplays()) {
        if (cannotCarryDDC(d)) continue;
        if (d.id == display.id) {
            index = position;
            break;
        }
        ++position;
    }
    if (auto override = channelOverrides_.find(display.persistentKey()); override != channelOverrides_.end())
        index = override->second;

    std::shared_ptr<DDCService> bound;
    if (index >= 0 && index < static_cast<std::int64_t>(links.size()))
        bound = DDCService::create(links[static_cast<std::size_t>(index)]);
    auto& io = os::machine().ioRegistry();
    for (io_service_t link : links) io.release(link);
    if (bound) {
        services_[display.id] = bound;
        Log::info(fmt::format("DDC channel {} bound to {}", index, display.name));
        return bound;
    }
    Log::error(fmt::format("no DDC channel {} for {} ({} available)", index, display.name, links.size()));
    return nullptr;
}

bool DDCRegistry::isResponsive(const DisplayInfo& display) {
    auto key = display.persistentKey();
    {
        std::lock_guard lock(lock_);
        if (auto it = responsive_.find(key); it != responsive_.end()) return it->second;
    }
    auto ddc = service(display);
    bool answer = ddc && ddc->read(VCP::brightness).has_value();
    {
        std::lock_guard lock(lock_);
        responsive_[key] = answer;
    }
    Log::info(fmt::format("DDC responsive for {}: {}", display.name, answer));
    return answer;
}

std::optional<DDCCapabilities> DDCRegistry::capabilities(const DisplayInfo& display) {
    auto key = display.persistentKey();
    {
        std::lock_guard lock(lock_);
        if (auto it = capabilityCache_.find(key); it != capabilityCache_.end()) return it->second;
    }
    std::optional<DDCCapabilities> parsed;
    if (auto ddc = service(display))
        if (auto text = ddc->capabilities()) parsed = DDCCapabilities::parse(*text);
    {
        std::lock_guard lock(lock_);
        capabilityCache_[key] = parsed;
    }
    if (parsed)
        Log::info(fmt::format("capabilities for {}: {} VCP codes, MCCS {}", display.name, parsed->supported.size(),
                              parsed->mccsVersion.value_or("?")));
    return parsed;
}

std::optional<std::int64_t> DDCRegistry::channel(const std::string& key) {
    std::lock_guard lock(lock_);
    if (auto it = channelOverrides_.find(key); it != channelOverrides_.end()) return it->second;
    return std::nullopt;
}

void DDCRegistry::setChannel(std::int64_t index, const std::string& key) {
    {
        std::lock_guard lock(lock_);
        // One read-modify-write of what is stored now, under the suite's lock, so
        // overrides another process set meanwhile are kept.
        std::optional<std::map<std::string, std::int64_t>> written;
        Defaults::shared().update([&](os::PropertyDictionary& suite) {
            auto stored = suite.find(kOverridesKey);
            auto overrides = decodeOverrides(stored == suite.end() ? nullptr : &stored->second);
            overrides[key] = index;
            os::PropertyDictionary dict;
            for (const auto& [k, v] : overrides) dict.emplace(k, v);
            suite.insert_or_assign(kOverridesKey, std::move(dict));
            written = std::move(overrides);
        });
        if (written) channelOverrides_ = std::move(*written);
        else channelOverrides_[key] = index;
    }
    invalidate();
}

void DDCRegistry::invalidate() {
    std::lock_guard lock(lock_);
    services_.clear();
    probed_.clear();
    responsive_.clear();
    capabilityCache_.clear();
}

std::size_t DDCRegistry::availableChannelCount() {
    auto links = IOKitBridge::externalAVServices();
    for (io_service_t link : links) os::machine().ioRegistry().release(link);
    return links.size();
}

}  // namespace halvane
