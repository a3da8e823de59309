#include "core/memory/WatchEngine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/PresetStore.h"
#include "core/services/Log.h"
#include "os/Machine.h"

namespace halvane {

std::vector<std::string> WatchEngine::look() {
    auto& clock = os::machine().clock();
    auto now = clock.uptime();
    auto asleep = clock.timeAsleep();
    auto displays = DisplayRegistry::shared().onlineDisplays();
    std::set<std::string> keys;
    for (const auto& display : displays) keys.insert(display.persistentKey());

    if (!started_) {
        started_ = true;
        everyDisplay_ = "start";
        changedAt_ = now;
        seen_ = keys;
        setChanged_ = true;
    }
    if (asleep - lastAsleep_ >= kWakeAfter) {
        everyDisplay_ = "wake";
        changedAt_ = now;
        setChanged_ = true;
    }
    lastAsleep_ = asleep;
    if (keys != seen_) {
        for (const auto& key : keys)
            if (!seen_.contains(key)) returning_.insert(key);
        seen_ = std::move(keys);
        setChanged_ = true;
        changedAt_ = now;
    }
    if (!setChanged_ && returning_.empty() && everyDisplay_ == nullptr) return {};
    if (now - changedAt_ < kSettle) return {};
    return act(everyDisplay_ != nullptr ? everyDisplay_ : "displays changed");
}

void WatchEngine::reload() {
    if (!started_) return;  // the first look treats every display as returning anyway
    everyDisplay_ = "settings re-read";
    changedAt_ = os::machine().clock().uptime() - kSettle;
}

std::vector<std::string> WatchEngine::act(const char* why) {
    std::vector<std::string> done;
    auto say = [&](std::string line) {
        Log::info("watch: " + line);
        done.push_back(std::move(line));
        ++actions_;
    };
    auto displays = DisplayRegistry::shared().onlineDisplays();
    auto& settings = DisplaySettingsStore::shared();
    if (settings.isEnabled()) {
        for (const auto& display : displays) {
            auto key = display.persistentKey();
            if (everyDisplay_ == nullptr && !returning_.contains(key)) continue;
            if (!settings.preferences(key)) continue;
            auto steps = settings.restore(display);
            say(fmt::format("{}: restored {}: {}", why, display.name,
                            steps.empty() ? std::string("nothing took effect") : fmt::format("{}", fmt::join(steps, ", "))));
        }
    }
    if (setChanged_ || everyDisplay_ != nullptr) {
        auto& presets = PresetStore::shared();
        auto automatic = presets.automaticIDs();
        for (const auto& preset : presets.presets()) {
            if (std::find(automatic.begin(), automatic.end(), preset.id) == automatic.end()) continue;
            std::set<std::string> saved;
            for (const auto& snapshot : preset.displays) saved.insert(snapshot.persistentKey);
            if (saved != seen_) continue;
            auto reached = presets.apply(preset);
            say(fmt::format("{}: applied preset {} to {} display(s)", why, preset.name, reached.size()));
            break;
        }
    }
    returning_.clear();
    setChanged_ = false;
    everyDisplay_ = nullptr;
    return done;
}

}  // namespace halvane
