// The sound commands: volume and mute.
#include "cli/Commands.h"
#include "cli/Entry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/picture/AudioEngine.h"
#include "core/services/L10n.h"

namespace halvane::cli {

void volumeCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& engine = AudioEngine::shared();
    auto label = Channels::label(engine.channel(display));
    const auto& args = arguments();
    if (args.size() < 3) {
        print(display.name + "  " + L10n::t("音量 ", "volume ") + percent(engine.volume(display)) + "  via " + label);
        return;
    }
    auto level = percentArgument(args[2], L10n::t("音量", "Volume"));
    if (!engine.setVolume(level, display)) fail(display.name + L10n::t(" 不接受音量调节", " did not accept it"));
    DisplaySettingsStore::shared().update(display.persistentKey(), [&](DisplayPreferences& p) { p.volume = level; });
    print(display.name + "  " + L10n::t("音量 → ", "volume → ") + wholePercent(level) + "  via " + label);
}

void muteCommand() {
    auto display = requireDisplay(displayArgument());
    const auto& args = arguments();
    if (args.size() < 3 || (args[2] != "on" && args[2] != "off"))
        fail(L10n::t("用法: halvanectl mute <屏> on|off", "Usage: halvanectl mute <disp> on|off"));
    bool muted = args[2] == "on";
    if (!AudioEngine::shared().setMuted(muted, display))
        fail(display.name + L10n::t(" 不支持静音控制", " does not support mute control"));
    print(display.name + "  " + L10n::t("静音 → ", "mute → ") + (muted ? L10n::t("开", "on") : L10n::t("关", "off")));
}

}  // namespace halvane::cli
