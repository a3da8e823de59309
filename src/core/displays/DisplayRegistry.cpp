#include "core/displays/DisplayRegistry.h"

#include <map>

#include <fmt/format.h>

#include "core/displays/DisplayNameStore.h"
#include "core/services/L10n.h"
#include "core/modes/ModeEngine.h"
#include "os/Machine.h"

namespace halvane {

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
    auto names = DisplayNameStore::shared().names();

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
        if (auto chosen = names.find(info.persistentKey()); chosen != names.end()) info.name = chosen->second;
        // Names come from monitors, other programs and the user: kept as valid
        // text, and escaped only where they are printed or logged.
        info.name = os::validUTF8(info.name);

        info.currentMode = ModeEngine::currentMode(id);
        info.connection = info.isBuiltin ? ConnectionType::builtIn() : CoreDisplayInfo::connectionType(id);
        displays.push_back(std::move(info));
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
