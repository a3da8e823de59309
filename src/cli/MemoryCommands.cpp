// The memory commands: preset, remember and protect over the preset store and
// the per-display settings store.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/PresetStore.h"
#include "core/picture/AudioEngine.h"
#include "core/picture/BrightnessEngine.h"
#include "core/services/L10n.h"

namespace halvane::cli {
namespace {

std::optional<std::string> argumentAt(std::size_t position) {
    const auto& args = arguments();
    return args.size() > position ? std::optional(args[position]) : std::nullopt;
}

std::string displayCount(std::size_t count) {
    return std::to_string(count) + L10n::t(" 块屏", " display(s)");
}

std::string orDash(const std::optional<std::string>& text) { return text ? *text : "—"; }

}  // namespace

// An origin coordinate truncated toward zero and written out in full; an
// absent one is 0. Every finite double has an exact whole-number form, however
// far beyond the 64-bit range it lies.
std::string originCoordinate(std::optional<double> value) {
    if (!value) return "0";
    if (!std::isfinite(*value)) return "—";
    return fmt::format("{:.0f}", std::trunc(*value) + 0.0);  // + 0.0 turns -0 into 0
}

void presetCommand() {
    auto& store = PresetStore::shared();
    auto sub = argumentAt(1).value_or("list");
    auto name = argumentAt(2);
    if (sub == "save") {
        if (!name) fail(L10n::t("用法: halvanectl preset save <名称>", "Usage: halvanectl preset save <name>"));
        auto preset = store.capture(*name);
        if (!preset) failNotStored();
        auto count = std::to_string(preset->displays.size());
        print(L10n::t("已保存场景「" + *name + "」，含 " + count + " 块屏",
                      "Saved preset “" + *name + "” with " + count + " display(s)"));
        return;
    }
    if (sub == "auto") {
        auto preset = name ? store.preset(*name) : std::nullopt;
        auto choice = argumentAt(3);
        if (!name || !choice || (*choice != "on" && *choice != "off"))
            fail(L10n::t("用法: halvanectl preset auto <名称> on|off", "Usage: halvanectl preset auto <name> on|off"));
        if (!preset) fail(L10n::t("找不到这个场景", "No preset by that name"));
        bool on = *choice == "on";
        if (!store.setAutomatic(preset->id, on)) failNotStored();
        print(on ? L10n::t("接上场景「" + preset->name + "」的那些屏时，watch 会自动应用它",
                           "watch applies “" + preset->name + "” when its displays are the ones connected")
                 : L10n::t("watch 不再自动应用场景「" + preset->name + "」",
                           "watch no longer applies “" + preset->name + "” by itself"));
        return;
    }
    if (sub == "apply" || sub == "delete") {
        auto preset = name ? store.preset(*name) : std::nullopt;
        if (!preset) fail(L10n::t("找不到这个场景", "No preset by that name"));
        if (sub == "delete") {
            if (!store.delete_(preset->id)) failNotStored();
            print(L10n::t("已删除", "Deleted"));
            return;
        }
        auto names = store.apply(*preset);
        auto joined = fmt::format("{}", fmt::join(names, ", "));
        auto count = std::to_string(names.size());
        print(L10n::t("已应用到 " + count + " 块屏：" + joined, "Applied to " + count + " display(s): " + joined));
        return;
    }
    auto presets = store.presets();
    print(L10n::t("共 " + std::to_string(presets.size()) + " 个场景", std::to_string(presets.size()) + " preset(s)"));
    for (const auto& preset : presets) {
        print("  " + preset.name + "  —  " + displayCount(preset.displays.size()));
        for (const auto& snapshot : preset.displays) {
            print("      " + snapshot.displayName + ": " + L10n::t("亮度 ", "brightness ") +
                  percent(snapshot.brightness) + "  " + L10n::t("模式 ", "mode ") + orDash(snapshot.modeID) + "  " +
                  L10n::t("位置 ", "origin ") + "(" + originCoordinate(snapshot.originX) + ", " +
                  originCoordinate(snapshot.originY) + ")");
        }
    }
}

void rememberCommand() {
    auto& store = DisplaySettingsStore::shared();
    auto sub = argumentAt(1).value_or("show");
    if (sub == "on") {
        if (!store.setEnabled(true)) failNotStored();
        auto displays = DisplayRegistry::shared().onlineDisplays();
        for (const auto& display : displays) {
            auto brightness = BrightnessEngine::shared().brightness(display);
            auto volume = AudioEngine::shared().volume(display);
            std::optional<std::string> modeID;
            if (display.currentMode) modeID = display.currentMode->id;
            auto rotation = static_cast<std::int64_t>(display.rotation);
            store.update(display.persistentKey(), [&](DisplayPreferences& record) {
                record.brightness = brightness;
                record.volume = volume;
                record.modeID = modeID;
                record.rotation = rotation;
            });
        }
        auto count = std::to_string(displays.size());
        print(L10n::t("已开启，并记下了当前 " + count + " 块屏的设置",
                      "Enabled, and recorded the current settings of " + count + " display(s)"));
        return;
    }
    if (sub == "off") {
        if (!store.setEnabled(false)) failNotStored();
        print(L10n::t("已关闭（已记住的设置仍保留）", "Disabled (saved settings are kept)"));
        return;
    }
    if (sub == "clear") {
        if (!store.forgetAll()) failNotStored();
        print(L10n::t("已清空", "Cleared"));
        return;
    }
    bool enabled = store.isEnabled();
    auto records = store.allPreferences();
    auto count = std::to_string(records.size());
    print(L10n::t("状态：" + std::string(enabled ? "开启" : "关闭") + "   已记住 " + count + " 块屏",
                  "State: " + std::string(enabled ? "on" : "off") + "   remembered displays: " + count));
    for (const auto& display : DisplayRegistry::shared().onlineDisplays()) {
        auto it = records.find(display.persistentKey());
        if (it == records.end()) continue;
        const auto& record = it->second;
        print("  " + display.name + " [" + display.persistentKey() + "]");
        auto rotation = record.rotation ? std::to_string(*record.rotation) + "°" : std::string("—");
        print("    " + L10n::t("亮度 ", "brightness ") + percent(record.brightness) + L10n::t("  音量 ", "  volume ") +
              percent(record.volume) + "  " + L10n::t("模式 ", "mode ") + orDash(record.modeID) + "  " +
              L10n::t("方向 ", "rotation ") + rotation);
    }
}

void protectCommand() {
    auto display = requireDisplay(displayArgument());
    auto& store = DisplaySettingsStore::shared();
    auto sub = argumentAt(2).value_or("show");
    if (sub == "on") {
        if (!store.setProtected(true, display)) failNotStored();
        print(L10n::t("已锁定 " + display.name + " 的分辨率和方向", "Locked " + display.name + "'s resolution and orientation"));
    } else if (sub == "off") {
        if (!store.setProtected(false, display)) failNotStored();
        print(L10n::t("已解锁", "Unlocked"));
    } else {
        bool locked = store.isProtected(display.persistentKey());
        print(L10n::t(display.name + "：" + (locked ? "已锁定" : "未锁定"),
                      display.name + ": " + (locked ? "locked" : "unlocked")));
    }
}

}  // namespace halvane::cli
