// The sound commands: volume and mute.
#include "cli/Commands.h"
#include "cli/Entry.h"
#include "cli/JsonOutput.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/picture/AudioEngine.h"
#include "core/services/L10n.h"

namespace halvane::cli {

void volumeCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& engine = AudioEngine::shared();
    // The channel is read once and used both to decide how the level is read and to name it.
    auto channel = engine.channel(display);
    auto label = Channels::label(channel);
    const auto& args = arguments();
    if (args.size() < 3 && jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["channel"] = Channels::rawValue(channel);
        // Over DDC the document carries the monitor's VCP volume reading; otherwise it carries the
        // engine's level.
        if (channel == VolumeChannel::ddc) json::setDDCReading(doc, display, VCP::volume);
        else json::setLevel(doc, "level", engine.volume(display));
        return json::emit(doc);
    }
    if (args.size() < 3) {
        print(display.name + "  " + L10n::t("音量 ", "volume ") + percent(engine.volume(display)) + "  via " + label);
        return;
    }
    auto level = percentArgument(args[2], L10n::t("音量", "Volume"));
    if (!engine.setVolume(level, display))
        fail("refused", display.name + L10n::t(" 不接受音量调节", " did not accept it"));
    // The level is stored only after the engine took it, and the outcome of update is not checked.
    DisplaySettingsStore::shared().update(display.persistentKey(), [&](DisplayPreferences& p) { p.volume = level; });
    if (jsonOutput()) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["channel"] = Channels::rawValue(channel);
        doc["level"] = json::level(level);
        doc["changed"] = true;
        return json::emit(doc);
    }
    print(display.name + "  " + L10n::t("音量 → ", "volume → ") + wholePercent(level) + "  via " + label);
}

void muteCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& args = arguments();
    auto& engine = AudioEngine::shared();
    // The channel is asked of the engine when the report is built, not fixed beforehand.
    auto report = [&](std::optional<bool> muted, bool changed) {
        auto doc = json::document();
        doc["display"] = json::display(display);
        doc["channel"] = Channels::rawValue(engine.channel(display));
        json::setIf(doc, "muted", muted);
        if (changed) doc["changed"] = true;
        json::emit(doc);
    };
    // A document can say what the mute is; the text form only sets it.
    if (args.size() < 3 && jsonOutput()) return report(engine.isMuted(display), false);
    if (args.size() < 3 || (args[2] != "on" && args[2] != "off"))
        fail("usage", L10n::t("用法: halvanectl mute <屏> on|off", "Usage: halvanectl mute <disp> on|off"));
    bool muted = args[2] == "on";
    // Unlike volume, a mute change is not stored in the display's preferences.
    if (!engine.setMuted(muted, display))
        fail("refused", display.name + L10n::t(" 不支持静音控制", " does not support mute control"));
    if (jsonOutput()) return report(muted, true);
    print(display.name + "  " + L10n::t("静音 → ", "mute → ") + (muted ? L10n::t("开", "on") : L10n::t("关", "off")));
}

}  // namespace halvane::cli
