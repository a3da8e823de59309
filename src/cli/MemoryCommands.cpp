// The memory commands: preset, remember and protect over the preset store and
// the per-display settings store.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/PresetStore.h"
#include "core/picture/AudioEngine.h"
#include "core/picture/BrightnessEngine.h"
#include "core/services/L10n.h"

namespace halvane::cli {
namespace {

// Positions count from the command word at 0; a position past the end gives nullopt.
std::optional<std::string> argumentAt(std::size_t position) {
    const auto& args = arguments();
    return args.size() > position ? std::optional(args[position]) : std::nullopt;
}

std::string displayCount(std::size_t count) {
    return std::to_string(count) + L10n::t(" 块屏", " display(s)");
}

// The dash marks an absent value in text output.
std::string orDash(const std::optional<std::string>& text) { return text ? *text : "—"; }

// The levels, mode and rotation that a preset's snapshot and a remembered
// record both keep.
template <class Record>
void setSettings(json::Value& value, const Record& record) {
    // Each member is set only when the record holds it; the four levels are fractions, written as
    // 0-100 by setLevel.
    json::setLevel(value, "brightness", record.brightness);
    json::setLevel(value, "contrast", record.contrast);
    json::setLevel(value, "warmth", record.warmth);
    json::setLevel(value, "volume", record.volume);
    json::setIf(value, "modeID", record.modeID);
    json::setIf(value, "rotation", record.rotation);
}

json::Value snapshotRecord(const DisplaySnapshot& snapshot) {
    json::Value value = {{"key", snapshot.persistentKey}, {"name", snapshot.displayName}};
    setSettings(value, snapshot);
    json::setIf(value, "colorProfilePath", snapshot.colorProfilePath);
    // Only finite coordinates: JSON has no other numbers.
    if (snapshot.originX && snapshot.originY && std::isfinite(*snapshot.originX) && std::isfinite(*snapshot.originY))
        value["origin"] = {{"x", *snapshot.originX}, {"y", *snapshot.originY}};
    return value;
}

json::Value presetRecord(const Preset& preset) {
    json::Value value = {{"id", preset.id}, {"name", preset.name}, {"displays", json::Value::array()}};
    for (const auto& snapshot : preset.displays) value["displays"].push_back(snapshotRecord(snapshot));
    return value;
}

json::Value preferencesRecord(const DisplayPreferences& record) {
    // Starting from an empty object means a record with nothing stored still yields {} rather than
    // null, and it merges cleanly into a display's short form.
    json::Value value = json::Value::object();
    setSettings(value, record);
    json::setIf(value, "followsBuiltIn", record.followsBuiltIn);
    json::setIf(value, "followRatio", record.followRatio);
    json::setIf(value, "protected", record.protected_);
    return value;
}

}  // namespace

// An origin coordinate truncated toward zero and written out in full; an
// absent one is 0. Every finite double has an exact whole-number form, however
// far beyond the 64-bit range it lies.
std::string originCoordinate(std::optional<double> value) {
    if (!value) return "0";
    if (!std::isfinite(*value)) return "—";
    // -0.7 truncates to -0, which + 0.0 makes 0, written "0"; 1e20 is written as
    // "100000000000000000000".
    return fmt::format("{:.0f}", std::trunc(*value) + 0.0);  // + 0.0 turns -0 into 0
}

void presetCommand() {
    auto& store = PresetStore::shared();
    // Without a subcommand, and for any word not matched below, the command lists presets.
    auto sub = argumentAt(1).value_or("list");
    auto name = argumentAt(2);
    if (sub == "save") {
        if (!name) fail("usage", L10n::t("用法: halvanectl preset save <名称>", "Usage: halvanectl preset save <name>"));
        auto preset = store.capture(*name);
        // An empty capture result is reported through failNotStored.
        if (!preset) failNotStored();
        if (jsonOutput()) {
            auto doc = json::document();
            doc["action"] = "save";
            doc["preset"] = presetRecord(*preset);
            doc["changed"] = true;
            return json::emit(doc);
        }
        auto count = std::to_string(preset->displays.size());
        print(L10n::t("已保存场景「" + *name + "」，含 " + count + " 块屏",
                      "Saved preset “" + *name + "” with " + count + " display(s)"));
        return;
    }
    if (sub == "auto") {
        auto preset = name ? store.preset(*name) : std::nullopt;
        auto choice = argumentAt(3);
        // Usage is checked before the preset's presence, so a bad on|off word gives "usage" even
        // for an unknown name.
        if (!name || !choice || (*choice != "on" && *choice != "off"))
            fail("usage", L10n::t("用法: halvanectl preset auto <名称> on|off", "Usage: halvanectl preset auto <name> on|off"));
        if (!preset) fail("no-preset", L10n::t("找不到这个场景", "No preset by that name"));
        bool on = *choice == "on";
        // setAutomatic works on the stored preset's id, not on the name typed.
        if (!store.setAutomatic(preset->id, on)) failNotStored();
        if (jsonOutput()) {
            auto doc = json::document();
            doc["action"] = "auto";
            doc["preset"] = presetRecord(*preset);
            doc["automatic"] = on;
            doc["changed"] = true;
            return json::emit(doc);
        }
        print(on ? L10n::t("接上场景「" + preset->name + "」的那些屏时，watch 会自动应用它",
                           "watch applies “" + preset->name + "” when its displays are the ones connected")
                 : L10n::t("watch 不再自动应用场景「" + preset->name + "」",
                           "watch no longer applies “" + preset->name + "” by itself"));
        return;
    }
    if (sub == "apply" || sub == "delete") {
        auto preset = name ? store.preset(*name) : std::nullopt;
        if (!preset) fail("no-preset", L10n::t("找不到这个场景", "No preset by that name"));
        // The document is filled before the action, so a deleted preset's record can still be
        // reported once it is gone from the store.
        auto doc = json::document();
        doc["action"] = sub;
        doc["preset"] = presetRecord(*preset);
        if (sub == "delete") {
            if (!store.delete_(preset->id)) failNotStored();
            doc["changed"] = true;
            if (jsonOutput()) return json::emit(doc);
            print(L10n::t("已删除", "Deleted"));
            return;
        }
        // apply returns the names of the displays it reached; an empty list is reported in JSON as
        // "changed": false.
        auto names = store.apply(*preset);
        if (jsonOutput()) {
            doc["applied"] = names;
            doc["changed"] = !names.empty();
            return json::emit(doc);
        }
        auto joined = fmt::format("{}", fmt::join(names, ", "));
        auto count = std::to_string(names.size());
        print(L10n::t("已应用到 " + count + " 块屏：" + joined, "Applied to " + count + " display(s): " + joined));
        return;
    }
    auto presets = store.presets();
    if (jsonOutput()) {
        auto doc = json::document();
        doc["action"] = "list";
        doc["presets"] = json::Value::array();
        for (const auto& preset : presets) doc["presets"].push_back(presetRecord(preset));
        return json::emit(doc);
    }
    print(L10n::t("共 " + std::to_string(presets.size()) + " 个场景", std::to_string(presets.size()) + " preset(s)"));
    // For each snapshot the text shows brightness, mode ID and origin; an absent mode is a dash
    // and an absent origin coordinate is 0.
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
    // The default subcommand is show, and any unmatched word also shows.
    auto sub = argumentAt(1).value_or("show");
    if (sub == "on") {
        // Enabling comes first. The current brightness, volume, mode and rotation of each online
        // display are then recorded at once, so remembering starts from the present state.
        if (!store.setEnabled(true)) failNotStored();
        auto displays = DisplayRegistry::shared().onlineDisplays();
        for (const auto& display : displays) {
            auto brightness = BrightnessEngine::shared().brightness(display);
            auto volume = AudioEngine::shared().volume(display);
            std::optional<std::string> modeID;
            // A display with no current mode stores an empty mode ID, replacing any stored one.
            if (display.currentMode) modeID = display.currentMode->id;
            auto rotation = static_cast<std::int64_t>(display.rotation);
            store.update(display.persistentKey(), [&](DisplayPreferences& record) {
                record.brightness = brightness;
                record.volume = volume;
                record.modeID = modeID;
                record.rotation = rotation;
            });
        }
        if (jsonOutput()) {
            auto doc = json::document();
            doc["action"] = "on";
            doc["enabled"] = true;
            doc["recorded"] = json::Value::array();
            for (const auto& display : displays) doc["recorded"].push_back(json::display(display));
            doc["changed"] = true;
            return json::emit(doc);
        }
        auto count = std::to_string(displays.size());
        print(L10n::t("已开启，并记下了当前 " + count + " 块屏的设置",
                      "Enabled, and recorded the current settings of " + count + " display(s)"));
        return;
    }
    if (sub == "off") {
        if (!store.setEnabled(false)) failNotStored();
        if (jsonOutput()) {
            auto doc = json::document();
            doc["action"] = "off";
            doc["enabled"] = false;
            doc["changed"] = true;
            return json::emit(doc);
        }
        print(L10n::t("已关闭（已记住的设置仍保留）", "Disabled (saved settings are kept)"));
        return;
    }
    if (sub == "clear") {
        // Clearing forgets the records but leaves the enabled switch as it was, which is why
        // "enabled" is read back from the store.
        if (!store.forgetAll()) failNotStored();
        if (jsonOutput()) {
            auto doc = json::document();
            doc["action"] = "clear";
            doc["enabled"] = store.isEnabled();
            doc["changed"] = true;
            return json::emit(doc);
        }
        print(L10n::t("已清空", "Cleared"));
        return;
    }
    bool enabled = store.isEnabled();
    auto records = store.allPreferences();
    if (jsonOutput()) {
        auto doc = json::document();
        doc["action"] = "show";
        doc["enabled"] = enabled;
        // count covers every stored record, while "displays" holds only online displays that have
        // one, so count can exceed the array's length.
        doc["count"] = records.size();
        doc["displays"] = json::Value::array();
        for (const auto& display : DisplayRegistry::shared().onlineDisplays()) {
            auto it = records.find(display.persistentKey());
            if (it == records.end()) continue;
            auto record = json::display(display);
            // update merges the preference members into the short form, after id, name and key.
            record.update(preferencesRecord(it->second));
            doc["displays"].push_back(std::move(record));
        }
        return json::emit(doc);
    }
    auto count = std::to_string(records.size());
    print(L10n::t("状态：" + std::string(enabled ? "开启" : "关闭") + "   已记住 " + count + " 块屏",
                  "State: " + std::string(enabled ? "on" : "off") + "   remembered displays: " + count));
    for (const auto& display : DisplayRegistry::shared().onlineDisplays()) {
        auto it = records.find(display.persistentKey());
        if (it == records.end()) continue;
        const auto& record = it->second;
        print("  " + display.name + " [" + display.persistentKey() + "]");
        // Rotation is shown in degrees with a degree sign, or as a dash when none is stored.
        auto rotation = record.rotation ? std::to_string(*record.rotation) + "°" : std::string("—");
        print("    " + L10n::t("亮度 ", "brightness ") + percent(record.brightness) + L10n::t("  音量 ", "  volume ") +
              percent(record.volume) + "  " + L10n::t("模式 ", "mode ") + orDash(record.modeID) + "  " +
              L10n::t("方向 ", "rotation ") + rotation);
    }
}

void protectCommand() {
    // The display is named by the argument at position 1, so the subcommand sits at position 2.
    auto display = requireDisplay(displayArgument());
    auto& store = DisplaySettingsStore::shared();
    auto sub = argumentAt(2).value_or("show");
    // "changed" appears only for on and off; a plain query leaves it out.
    auto report = [&](bool locked, bool changed) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["protected"] = locked;
        if (changed) doc["changed"] = true;
        json::emit(doc);
    };
    if (sub == "on") {
        if (!store.setProtected(true, display)) failNotStored();
        if (jsonOutput()) return report(true, true);
        print(L10n::t("已锁定 " + display.name + " 的分辨率和方向", "Locked " + display.name + "'s resolution and orientation"));
    } else if (sub == "off") {
        if (!store.setProtected(false, display)) failNotStored();
        if (jsonOutput()) return report(false, true);
        print(L10n::t("已解锁", "Unlocked"));
    } else {
        // Any word other than on or off is a query.
        bool locked = store.isProtected(display.persistentKey());
        if (jsonOutput()) return report(locked, false);
        print(L10n::t(display.name + "：" + (locked ? "已锁定" : "未锁定"),
                      display.name + ": " + (locked ? "locked" : "unlocked")));
    }
}

}  // namespace halvane::cli
