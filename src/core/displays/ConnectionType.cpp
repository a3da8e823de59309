/*
 * Turns CoreDisplay's info dictionary into a ConnectionType and a product name, and gives each
 * connection kind its user-facing label and DDC explanation. The dictionary function is looked up
 * at run time in the dynamically loaded CoreDisplay library, so each lookup returns nothing when
 * the symbol is absent.
 */
#include "core/displays/ConnectionType.h"

#include <memory>

#include <fmt/format.h>

#include "core/services/Dyn.h"
#include "core/services/L10n.h"
#include "os/EntryPoints.h"
#include "os/Machine.h"

namespace halvane {

std::string ConnectionType::label() const {
    switch (kind) {
        case Kind::wired: return L10n::t("外接", "External");
        case Kind::builtIn: return L10n::t("内建", "Built-in");
        case Kind::airPlay: return "AirPlay";
        case Kind::virtualDevice: return L10n::t("虚拟", "Virtual");
        case Kind::unknown: return L10n::t("未知", "Unknown");
    }
    return {};
}

std::string ConnectionType::diagnosticLabel() const {
    // Only wired links with a known transport code add it to the label.
    if (kind == Kind::wired && transport) return fmt::format("{} (transport {})", label(), *transport);
    return label();
}

std::string ConnectionType::ddcExplanation() const {
    switch (kind) {
        // Wired and unknown share one text because both may carry DDC, so the message points at
        // the monitor or dock.
        case Kind::wired:
        case Kind::unknown:
            return L10n::t("显示器没有响应 DDC。有些扩展坞会拦截 DDC，可试着直连，或在显示器菜单里打开 DDC/CI。",
                           "The monitor did not answer DDC. Some docks block it — try a direct connection, or "
                           "enable DDC/CI in the monitor's own menu.");
        case Kind::builtIn:
            return L10n::t("内建屏没有 DDC 通道，亮度走系统接口。",
                           "The built-in panel has no DDC channel; brightness uses the system path.");
        case Kind::airPlay:
            return L10n::t("AirPlay 屏幕没有物理线路，无法使用 DDC；只能软件调光。",
                           "An AirPlay display has no physical link for DDC — software dimming only.");
        case Kind::virtualDevice:
            return L10n::t("虚拟显示器（DisplayLink、虚拟插头等）不提供 DDC；只能软件调光。",
                           "Virtual displays (DisplayLink adapters, dummy plugs) expose no DDC — software dimming "
                           "only.");
    }
    return {};
}

namespace CoreDisplayInfo {
namespace {

bool numberIsTrue(const os::PropertyDictionary& info, std::string_view key) {
    auto it = info.find(key);
    // A missing key, or a value with no boolean form, counts as false.
    if (it == info.end()) return false;
    auto value = it->second.boolValue();
    return value.value_or(false);
}

}  // namespace

std::optional<os::PropertyDictionary> dictionary(std::uint32_t displayID) {
    Dyn::load(os::kCoreDisplayPath);
    auto create = Dyn::symbol<CoreDisplay_DisplayCreateInfoDictionaryFn>("CoreDisplay_DisplayCreateInfoDictionary");
    if (create == nullptr) return std::nullopt;
    // The unique_ptr takes ownership of the created value, and the dictionary is moved out of it
    // before it is freed.
    std::unique_ptr<os::PropertyValue> info(create(displayID));
    if (!info || !info->is<os::PropertyDictionary>()) return std::nullopt;
    return std::move(*info->get<os::PropertyDictionary>());
}

std::optional<std::string> productName(const os::PropertyDictionary& info,
                                       const std::vector<std::string>& preferredLanguages) {
    auto it = info.find("DisplayProductName");
    if (it == info.end()) return std::nullopt;
    // A plain string is used as is; otherwise the key must hold a dictionary of names by locale.
    if (auto name = it->second.get<std::string>()) return *name;
    auto names = it->second.get<os::PropertyDictionary>();
    if (names == nullptr) return std::nullopt;
    // Example: "zh-Hans-CN" becomes "zh_Hans_CN". The loop then tries it, "zh", "en_US" and
    // "en_GB" in turn, each as a locale prefix, so a "zh_CN" entry matches at "zh".
    std::string first = preferredLanguages.empty() ? "en_US" : preferredLanguages.front();
    for (char& c : first)
        if (c == '-') c = '_';
    for (const std::string& candidate : {first, first.substr(0, 2), std::string("en_US"), std::string("en_GB")})
        for (const auto& [locale, name] : *names)
            if (locale.starts_with(candidate))
                if (auto text = name.get<std::string>()) return *text;
    // Last resort: the first string value in the dictionary's own iteration order.
    for (const auto& [locale, name] : *names)
        if (auto text = name.get<std::string>()) return *text;
    return std::nullopt;
}

std::optional<std::string> productName(std::uint32_t displayID) {
    auto info = dictionary(displayID);
    if (!info) return std::nullopt;
    return productName(*info, os::machine().system().preferredLanguages());
}

ConnectionType connectionType(bool builtin, const std::optional<os::PropertyDictionary>& info) {
    // Order matters: built-in wins outright, no dictionary gives unknown, and AirPlay is checked
    // before virtual.
    if (builtin) return ConnectionType::builtIn();
    if (!info) return ConnectionType::unknown();
    if (numberIsTrue(*info, "kCGDisplayIsAirPlay")) return ConnectionType::airPlay();
    if (numberIsTrue(*info, "kCGDisplayIsVirtualDevice")) return ConnectionType::virtualDevice();
    // The transport is kept only when it reads as an integer; otherwise the link is still wired,
    // with no transport.
    if (auto it = info->find("kDisplayTransportType"); it != info->end())
        if (auto code = it->second.integerValue())
            return ConnectionType::wired(*code);
    return ConnectionType::wired(std::nullopt);
}

ConnectionType connectionType(std::uint32_t displayID) {
    // Only a result of exactly 1 counts as built-in, and a built-in display skips the dictionary
    // fetch.
    bool builtin = os::machine().windowServer().isBuiltin(displayID) == 1;
    if (builtin) return ConnectionType::builtIn();
    return connectionType(false, dictionary(displayID));
}

}  // namespace CoreDisplayInfo
}  // namespace halvane
