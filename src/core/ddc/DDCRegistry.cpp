/*
 * Binds displays to DDC services and keeps per-run caches around them, all guarded by one
 * non-recursive mutex. service() is the entry point the other queries go through. It picks a link
 * by position or by stored override and binds it once per display ID. On an adaptive machine it
 * notes the link's EDID in edids_, which then keys the on-disk records in DDCMonitorCache.
 * Capability queries fill capabilityCache_ through remember(), from this run, from disk or from
 * the monitor. setChannel() and invalidate() drop the per-run caches, so the next call binds
 * afresh.
 */
#include "core/ddc/DDCRegistry.h"

#include <fmt/format.h>

#include "core/ddc/DDCMonitorCache.h"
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
    // A missing value, or one that is not a dictionary, yields no overrides, so every display
    // falls back to its position.
    if (dict == nullptr) return {};
    for (const auto& [key, value] : *dict) {
        auto integer = value.get<std::int64_t>();
        if (integer == nullptr) return {};
        overrides.emplace(key, *integer);
    }
    return overrides;
}

// The pointer handed on points into the local optional and is used only during the call.
std::map<std::string, std::int64_t> storedOverrides() {
    auto stored = Defaults::shared().object(DDCRegistry::kOverridesKey);
    return decodeOverrides(stored ? &*stored : nullptr);
}

// Checks the built-in flag as well as the connection kind; wired and unknown displays pass.
bool cannotCarryDDC(const DisplayInfo& display) {
    using Kind = ConnectionType::Kind;
    auto kind = display.connection.kind;
    return display.isBuiltin || kind == Kind::builtIn || kind == Kind::airPlay || kind == Kind::virtualDevice;
}

}  // namespace

// Overrides are read from the suite once here; after that, only setChannel changes them.
DDCRegistry::DDCRegistry() : channelOverrides_(storedOverrides()) {}

DDCRegistry& DDCRegistry::shared() {
    // Kept until the process ends; never torn down behind a running engine.
    static auto* registry = new DDCRegistry;
    return *registry;
}

std::shared_ptr<DDCService> DDCRegistry::service(const DisplayInfo& display) {
    // These rejections take no lock, so displays without a link never enter probed_.
    if (cannotCarryDDC(display)) return nullptr;
    if (!DDCService::isSupported()) return nullptr;
    std::lock_guard lock(lock_);
    if (auto it = services_.find(display.id); it != services_.end()) return it->second;
    // A display that was probed once and left unbound is not probed again until invalidate()
    // clears probed_. It is marked before probing, so even an empty link list counts as a probe.
    if (probed_.contains(display.id)) return nullptr;
    probed_.insert(display.id);

    auto links = IOKitBridge::externalAVServices();
    if (links.empty()) return nullptr;
    // If the display is not among the online ones, index stays 0 and it takes the first link.
    std::int64_t index = 0;
    std::int64_t position = 0;
    // Positions count only the displays that can have a link: an AirPlay or
    // virtual display listed before a monitor must not shift it onto the next link.
    for (const auto& d : DisplayRegistry::shared().onlineDisplays()) {
        if (cannotCarryDDC(d)) continue;
        // Example: online displays [built-in, AirPlay, monitor A, monitor B] give A position 0 and
        // B position 1, so B takes links[1].
        if (d.id == display.id) {
            index = position;
            break;
        }
        ++position;
    }
    // An override, keyed by persistent key, replaces the computed position whatever it is. A value
    // outside the link list binds nothing and ends in the error log below.
    if (auto override = channelOverrides_.find(display.persistentKey()); override != channelOverrides_.end())
        index = override->second;

    auto& io = os::machine().ioRegistry();
    std::shared_ptr<DDCService> bound;
    if (index >= 0 && index < static_cast<std::int64_t>(links.size())) {
        auto link = links[static_cast<std::size_t>(index)];
        bound = DDCService::create(link);
        // The monitor on the link is known by the EDID it carries; without one,
        // nothing about it outlives the run.
        auto edid = io.property(link, "EDID");
        // bytes points into edid and is copied before edid goes out of scope.
        const auto* bytes = edid ? edid->get<os::Bytes>() : nullptr;
        // Only a machine that adapts to its monitors learns their timing and
        // shares their buses; the rig keeps the protocol's own waits.
        if (bound && os::machine().adaptiveDDC()) {
            bound->shareBus(true);
            if (bytes != nullptr && !bytes->empty()) {
                edids_[display.id] = *bytes;
                // The callback captures its own copy of the EDID, so pacing learnt later is still
                // stored for this monitor after invalidate() clears edids_.
                bound->setPacing(DDCMonitorCache::load(*bytes).pacing,
                                 [key = *bytes](const DDCPacing& pacing) { DDCMonitorCache::storePacing(key, pacing); });
            } else {
                // Without an EDID the service gets default pacing and no callback, so nothing it
                // learns is stored.
                bound->setPacing({});
            }
        }
    }
    // Every link handle from the enumeration is released here, whether it was used or not.
    for (io_service_t link : links) io.release(link);
    if (bound) {
        services_[display.id] = bound;
        Log::info(fmt::format("DDC channel {} bound to {}", index, display.name));
        return bound;
    }
    // A failed bind is not cached in services_, but probed_ keeps the display from being probed
    // again until the next invalidate().
    Log::error(fmt::format("no DDC channel {} for {} ({} available)", index, display.name, links.size()));
    return nullptr;
}

bool DDCRegistry::isResponsive(const DisplayInfo& display) {
    // Cached by persistent key rather than display ID, so the answer still holds when the same
    // monitor reappears under a new ID, until invalidate().
    auto key = display.persistentKey();
    {
        std::lock_guard lock(lock_);
        if (auto it = responsive_.find(key); it != responsive_.end()) return it->second;
    }
    // lock_ is released first because service() takes it and std::mutex is not recursive. Two
    // callers may both probe; the later write wins.
    auto ddc = service(display);
    // Responsive means a service exists and one brightness read returns a value; a false answer is
    // cached as well.
    bool answer = ddc && ddc->read(VCP::brightness).has_value();
    {
        std::lock_guard lock(lock_);
        responsive_[key] = answer;
    }
    Log::info(fmt::format("DDC responsive for {}: {}", display.name, answer));
    return answer;
}

DDCRegistry::KnownCapabilities DDCRegistry::remember(const DisplayInfo& display,
                                                     std::optional<CapabilitiesRead> read, bool kept) {
    // Each call replaces the display's entry, so a refresh drops the parse of an earlier read.
    KnownCapabilities known{std::move(read), std::nullopt, kept};
    // The fixed protocol parses whatever text arrived; a machine that adapts
    // acts only on a whole string.
    if (known.read && (known.read->complete || !os::machine().adaptiveDDC()))
        known.parsed = DDCCapabilities::parse(known.read->text);
    {
        std::lock_guard lock(lock_);
        capabilityCache_[display.persistentKey()] = known;
    }
    if (known.parsed)
        Log::info(fmt::format("capabilities for {}: {} VCP codes, MCCS {}", display.name, known.parsed->supported.size(),
                              known.parsed->mccsVersion.value_or("?")));
    else if (known.read && !known.read->complete && !known.read->text.empty())
        Log::error(fmt::format("capabilities read for {} ended after {} bytes", display.name, known.read->text.size()));
    return known;
}

std::optional<CapabilitiesRead> DDCRegistry::capabilitiesText(const DisplayInfo& display, bool refresh) {
    // A cached entry is returned even when its read is empty, so a failed read is not tried again
    // without refresh.
    if (!refresh) {
        std::lock_guard lock(lock_);
        if (auto it = capabilityCache_.find(display.persistentKey()); it != capabilityCache_.end())
            return it->second.read;
    }
    // Called before edids_ is read because service() is what fills it for a newly bound display.
    auto ddc = service(display);
    std::vector<std::uint8_t> edid;
    {
        std::lock_guard lock(lock_);
        if (auto it = edids_.find(display.id); it != edids_.end()) edid = it->second;
    }
    // Needs the non-empty EDID that is only noted on an adaptive machine; a string from disk is
    // marked complete and kept.
    if (ddc && !refresh && !edid.empty())
        if (auto kept = DDCMonitorCache::load(edid).capabilities)
            return remember(display, CapabilitiesRead{std::move(*kept), true}, true).read;
    // (Without an adaptive machine no EDID is noted, so nothing is kept.)
    std::optional<CapabilitiesRead> read;
    // Without a service, read stays empty, and remember() then caches that absence.
    if (ddc) read = ddc->readCapabilities();
    // Only a whole string is kept; a read that ended early leaves what was kept.
    if (read && read->complete && !edid.empty()) DDCMonitorCache::storeCapabilities(edid, read->text);
    // Recorded as not kept even when it matches what is on disk, so capabilitiesMisled() will not
    // clear the file because of it.
    return remember(display, std::move(read), false).read;
}

std::optional<DDCCapabilities> DDCRegistry::keptCapabilities(const DisplayInfo& display) {
    if (!os::machine().adaptiveDDC()) return std::nullopt;
    {
        std::lock_guard lock(lock_);
        // A cached entry with no parse, such as one from an incomplete read, returns none without
        // falling back to disk.
        if (auto it = capabilityCache_.find(display.persistentKey()); it != capabilityCache_.end())
            return it->second.parsed;
    }
    // service() fills edids_; nothing here reads the monitor.
    if (!service(display)) return std::nullopt;
    std::vector<std::uint8_t> edid;
    {
        std::lock_guard lock(lock_);
        if (auto it = edids_.find(display.id); it != edids_.end()) edid = it->second;
    }
    if (edid.empty()) return std::nullopt;
    auto kept = DDCMonitorCache::load(edid).capabilities;
    if (!kept) return std::nullopt;
    return remember(display, CapabilitiesRead{std::move(*kept), true}, true).parsed;
}

std::optional<DDCCapabilities> DDCRegistry::capabilities(const DisplayInfo& display) {
    // Fills capabilityCache_ first. The entry is then looked up under a fresh lock, so an
    // invalidate() in between yields none.
    capabilitiesText(display);
    std::lock_guard lock(lock_);
    auto it = capabilityCache_.find(display.persistentKey());
    return it == capabilityCache_.end() ? std::nullopt : it->second.parsed;
}

bool DDCRegistry::capabilitiesIncomplete(const DisplayInfo& display) {
    auto read = capabilitiesText(display);
    // A read that returned no text at all is not counted as incomplete.
    return read && !read->complete && !read->text.empty();
}

void DDCRegistry::capabilitiesMisled(const DisplayInfo& display) {
    std::vector<std::uint8_t> edid;
    {
        std::lock_guard lock(lock_);
        auto it = capabilityCache_.find(display.persistentKey());
        // Only strings that came from disk are dropped; one read from the monitor this run stays.
        if (it == capabilityCache_.end() || !it->second.kept) return;
        capabilityCache_.erase(it);
        if (auto e = edids_.find(display.id); e != edids_.end()) edid = e->second;
    }
    // The file is cleared after lock_ is released, so a wait for the record's file lock does not
    // hold up other registry calls. The next capabilitiesText() then finds nothing on disk and
    // reads the monitor.
    DDCMonitorCache::storeCapabilities(edid, std::nullopt);
    Log::info("kept capabilities for " + display.name + " did not hold; they are read again");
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
        // written stays empty if update() never runs the closure, and the override is then kept
        // only in memory.
        Defaults::shared().update([&](os::PropertyDictionary& suite) {
            auto stored = suite.find(kOverridesKey);
            // Merges into what the suite holds now. If any stored value is not an integer,
            // decodeOverrides yields none and only this key is written back.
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
    // Called after the lock is released, since invalidate() takes it again. Clearing the caches
    // makes the next service() bind with the new index.
    invalidate();
}

void DDCRegistry::invalidate() {
    // channelOverrides_ is left alone; everything learnt from monitors this run is dropped.
    std::lock_guard lock(lock_);
    services_.clear();
    probed_.clear();
    responsive_.clear();
    capabilityCache_.clear();
    edids_.clear();
}

std::size_t DDCRegistry::availableChannelCount() {
    // Enumerates the links afresh and releases each handle; the count is not cached.
    auto links = IOKitBridge::externalAVServices();
    for (io_service_t link : links) os::machine().ioRegistry().release(link);
    return links.size();
}

}  // namespace halvane
