#include "core/displays/DisplayRegistry.h"

#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/displays/DisplayNameStore.h"
#include "core/displays/EDIDSummary.h"
#include "core/displays/IOKitBridge.h"
#include "core/power/OffDisplayStore.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "core/modes/ModeEngine.h"
#include "os/Machine.h"

namespace halvane {

namespace {

// A fact as part of a key: printable ASCII without spaces, so a key stays one
// plain word whatever a monitor or the display server sends.
std::string keyPart(std::string_view fact) {
    std::string part;
    for (char c : fact)
        if (c > ' ' && c < 0x7F && part.size() < 32) part += c;
    return part;
}

// Whether the facts are all there and all different.
bool tellApart(const std::vector<std::string>& facts) {
    std::set<std::string_view> seen;
    for (const auto& fact : facts)
        if (fact.empty() || !seen.insert(fact).second) return false;
    return true;
}

// The facts a twin may be told apart by, for one display: an online one, or
// one this program switched off, known by the key its record keeps.
struct TwinFacts {
    DisplayInfo* display = nullptr;  // null for one switched off
    std::string serial, connector, unit, id;
};

// What a switched-off twin's stored key says of it: the one fact it was told
// apart by (the display ID always, from its record).
TwinFacts factsOf(const OffRecord& record, std::string_view base) {
    TwinFacts facts;
    facts.id = std::to_string(record.displayID);
    auto added = std::string_view(record.key).substr(base.size());
    auto number = [&](std::string_view prefix) -> std::string {
        if (!added.starts_with(prefix) || added.size() == prefix.size()) return {};
        auto digits = added.substr(prefix.size());
        return digits.find_first_not_of("0123456789") == std::string_view::npos ? std::string(digits) : std::string();
    };
    if (added.starts_with("#")) facts.serial = added.substr(1);
    else if (auto unit = number("@unit"); !unit.empty()) facts.unit = unit;
    else if (number("@display").empty() && added.starts_with("@")) facts.connector = added.substr(1);
    return facts;
}

}  // namespace

void DisplayRegistry::tellTwinsApart(std::vector<DisplayInfo>& displays, const std::vector<OffRecord>& switchedOff) {
    std::map<std::string, std::vector<TwinFacts>> byKey;
    std::set<DisplayID> online;
    for (auto& display : displays) {
        TwinFacts facts;
        facts.display = &display;
        byKey[display.persistentKey()].push_back(std::move(facts));
        online.insert(display.id);
    }
    // A twin switched off is still on the desk: while it is off, the other
    // keeps its twin key, and with it its own name and settings.
    for (const auto& record : switchedOff) {
        auto base = std::string_view(record.key).substr(0, record.key.find_first_of("#@"));
        auto group = byKey.find(std::string(base));
        if (base.size() == record.key.size() || group == byKey.end() || online.contains(record.displayID)) continue;
        group->second.push_back(factsOf(record, base));
    }
    for (auto& [key, twins] : byKey) {
        if (twins.size() < 2) continue;
        // The first fact that tells every twin apart, for all of them alike:
        // the unit's own serial text, where it is plugged in, the window
        // server's unit, and at last the display ID.
        std::vector<std::string> serials, connectors, units;
        for (auto& twin : twins) {
            if (auto* d = twin.display) {
                auto edid = IOKitBridge::ownEDID(d->id);
                auto text = edid ? EDIDSummary::serialText(*edid) : std::nullopt;
                twin.serial = keyPart(text.value_or(""));
                twin.connector = keyPart(d->connector);
                twin.unit = std::to_string(d->unitNumber);
                twin.id = std::to_string(d->id);
            }
            serials.push_back(twin.serial);
            connectors.push_back(twin.connector);
            units.push_back(twin.unit);
        }
        bool bySerial = tellApart(serials), byConnector = !bySerial && tellApart(connectors),
             byUnit = !bySerial && !byConnector && tellApart(units);
        for (auto& twin : twins) {
            if (twin.display == nullptr) continue;
            auto& d = *twin.display;
            if (bySerial) {
                d.twinKey = "#" + twin.serial;
                d.twinLabel = L10n::t("序列号 ", "serial ") + twin.serial;
            } else if (byConnector) {
                d.twinKey = "@" + twin.connector;
                d.twinLabel = twin.connector;
            } else if (byUnit) {
                d.twinKey = "@unit" + twin.unit;
                d.twinLabel = L10n::t("单元 ", "unit ") + twin.unit;
            } else {
                d.twinKey = "@display" + twin.id;
                d.twinLabel = L10n::t("显示器 ", "display ") + twin.id;
            }
        }
    }
}

DisplayRegistry& DisplayRegistry::shared() {
    // Kept until the process ends; never torn down behind a running engine.
    static auto* registry = new DisplayRegistry;
    return *registry;
}

std::vector<DisplayInfo> DisplayRegistry::onlineDisplays() {
    auto& machine = os::machine();
    auto& windowServer = machine.windowServer();
    auto ids = windowServer.onlineDisplayList(kMaxDisplays);
    if (!ids) return {};

    std::map<DisplayID, os::Screen> screens;
    for (auto& screen : machine.screens().screens()) {
        auto number = screen.deviceDescription.find("NSScreenNumber");
        if (number == screen.deviceDescription.end()) continue;
        if (auto value = number->second.integerValue())
            screens.emplace(static_cast<DisplayID>(*value), std::move(screen));
    }
    auto suite = Defaults::shared().snapshot();
    auto names = DisplayNameStore::namesIn(suite);

    std::vector<DisplayInfo> displays;
    for (DisplayID id : *ids) {
        DisplayInfo info;
        info.id = id;
        info.isBuiltin = windowServer.isBuiltin(id) == 1;
        info.isMain = windowServer.isMain(id) == 1;
        info.vendor = windowServer.vendorNumber(id);
        info.model = windowServer.modelNumber(id);
        info.serial = windowServer.serialNumber(id);
        info.unitNumber = windowServer.unitNumber(id);
        info.bounds = windowServer.bounds(id);
        info.rotation = Rotations::from(windowServer.rotation(id));
        info.mirrorSource = windowServer.mirrorsDisplay(id);

        auto screen = screens.find(id);
        info.backingScale = screen != screens.end() ? screen->second.backingScaleFactor : 1.0;
        if (screen != screens.end()) {
            info.name = screen->second.localizedName;
        } else if (auto product = CoreDisplayInfo::productName(id)) {
            info.name = *product;
        } else {
            info.name = info.isBuiltin ? L10n::t("内建显示器", "Built-in Display")
                                       : L10n::t("显示器 ", "Display ") + std::to_string(id);
        }
        info.connector = os::validUTF8(windowServer.connectorName(id));
        info.currentMode = ModeEngine::currentMode(id);
        info.connection = info.isBuiltin ? ConnectionType::builtIn() : CoreDisplayInfo::connectionType(id);
        displays.push_back(std::move(info));
    }
    tellTwinsApart(displays, OffDisplayStore::recordsIn(suite));
    // Only now is every display's key its own.
    for (auto& info : displays) {
        if (auto chosen = names.find(info.persistentKey()); chosen != names.end()) info.name = chosen->second;
        // Names come from monitors, other programs and the user: kept as valid
        // text, and escaped only where they are printed or logged.
        info.name = os::validUTF8(info.name);
    }
    return displays;
}

std::optional<std::size_t> DisplayRegistry::externalIndex(DisplayID id) {
    std::size_t index = 0;
    for (const auto& display : onlineDisplays()) {
        if (display.isBuiltin) continue;
        if (display.id == id) return index;
        ++index;
    }
    return std::nullopt;
}

void DisplayRegistry::startWatching() {
    if (callbackInstalled_.exchange(true)) return;
    os::machine().windowServer().registerReconfigurationCallback([](DisplayID, std::uint32_t flags) {
        if ((flags & os::kReconfigurationBeginFlag) != 0) return;
        os::machine().workspace().postNotification(didChange);
    });
}

}  // namespace halvane
