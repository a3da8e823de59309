#include "core/memory/WatchEngine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/PresetStore.h"
#include "core/picture/BrightnessEngine.h"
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

    // A wake: as the system announces it where it does, else a jump of the
    // time asleep.
    auto announced = clock.wakesAnnounced();
    bool woke = announced ? *announced != lastAnnounced_ : asleep - lastAsleep_ >= kWakeAfter;
    lastAsleep_ = asleep;
    lastAnnounced_ = announced.value_or(0);
    if (!started_) {
        started_ = true;
        everyDisplay_ = "start";
        changedAt_ = now;
        seen_ = keys;
        setChanged_ = true;
    } else if (woke) {
        everyDisplay_ = "wake";
        changedAt_ = now;
        setChanged_ = true;
    }
    if (keys != seen_) {
        for (const auto& key : keys)
            if (!seen_.contains(key)) returning_.insert(key);
        seen_ = std::move(keys);
        setChanged_ = true;
        changedAt_ = now;
    }
    if (setChanged_ || !returning_.empty() || everyDisplay_ != nullptr) {
        if (now - changedAt_ < kSettle) return {};
        return act(everyDisplay_ != nullptr ? everyDisplay_ : "displays changed");
    }
    // Nothing pending: the slower checks.
    Lines done;
    if (now - dimmingCheckedAt_ >= kCheckDimmingEvery) {
        dimmingCheckedAt_ = now;
        checkDimming(displays, done);
    }
    if (now - probedAt_ >= kProbeMonitorsEvery) {
        probedAt_ = now;
        probeMonitors(displays, done);
    }
    return done;
}

void WatchEngine::reload() {
    if (!started_) return;  // the first look treats every display as returning anyway
    everyDisplay_ = "settings re-read";
    changedAt_ = os::machine().clock().uptime() - kSettle;
}

void WatchEngine::say(Lines& done, std::string line, bool failed) {
    if (failed) Log::error("watch: " + line);
    else Log::info("watch: " + line);
    done.push_back(std::move(line));
    ++actions_;
}

void WatchEngine::restore(const char* why, const DisplayInfo& display, Lines& done) {
    auto& settings = DisplaySettingsStore::shared();
    auto key = display.persistentKey();
    if (!settings.preferences(key)) return;
    auto steps = settings.restore(display);
    say(done, fmt::format("{}: restored {}: {}", why, display.name,
                          steps.empty() ? std::string("nothing took effect") : fmt::format("{}", fmt::join(steps, ", "))));
    // A monitor that was silent has just been given its settings: if it still
    // is, the next probe says so again, and its answering later is a wake.
    if (auto it = answering_.find(key); it != answering_.end()) it->second = true;
}

WatchEngine::Lines WatchEngine::act(const char* why) {
    Lines done;
    auto displays = DisplayRegistry::shared().onlineDisplays();
    if (DisplaySettingsStore::shared().isEnabled()) {
        for (const auto& display : displays)
            if (everyDisplay_ != nullptr || returning_.contains(display.persistentKey())) restore(why, display, done);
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
            say(done, fmt::format("{}: applied preset {} to {} display(s)", why, preset.name, reached.size()));
            break;
        }
    }
    // What the action left on the curves is where the next drop is seen from.
    dimmed_.clear();
    auto records = DisplaySettingsStore::shared().allPreferences();
    for (const auto& display : displays)
        if (auto shown = BrightnessEngine::shared().shownGammaState(display); shown && !shown->isNeutral())
            dimmed_[display.persistentKey()] = seen(*shown, records, display.persistentKey());
    returning_.clear();
    setChanged_ = false;
    everyDisplay_ = nullptr;
    return done;
}

// One brightness read per monitor on a DDC/CI link that has something to
// restore. A monitor is waking when it answers after it had answered and then
// fallen silent; one that has never answered is not.
void WatchEngine::probeMonitors(const std::vector<DisplayInfo>& displays, Lines& done) {
    auto& settings = DisplaySettingsStore::shared();
    if (!settings.isEnabled()) return;
    auto& registry = DDCRegistry::shared();
    for (const auto& display : displays) {
        auto key = display.persistentKey();
        if (!settings.preferences(key)) continue;
        auto ddc = registry.service(display);
        if (!ddc) continue;
        bool answers = ddc->read(VCP::brightness).has_value();
        auto known = answering_.find(key);
        if (!answers) {
            if (known != answering_.end() && known->second) {
                known->second = false;
                Log::info("watch: " + display.name + " stopped answering over DDC/CI");
            }
            continue;
        }
        bool woke = known != answering_.end() && !known->second;
        answering_[key] = true;
        if (woke) restore("monitor woke", display, done);
    }
}

WatchEngine::ShownCurve WatchEngine::seen(const GammaState& curve, const DisplayPreferencesMap& records,
                                          const std::string& key) {
    ShownCurve seen{curve, std::nullopt, std::nullopt};
    if (auto record = records.find(key); record != records.end()) {
        seen.brightness = record->second.brightness;
        seen.warmth = record->second.warmth;
    }
    return seen;
}

// A drop is a curve that showed dimming at the last check (or after the last
// action) and is back at neutral now. What comes back is the curve that was
// shown, dimming and warmth alike, whether or not they are remembered (warmth
// set before remembering was turned on, a preset's curve). A part the user
// changed with this tool since is remembered, so the remembered value stands
// for it and it is never undone: the remembered brightness where the display
// is dimmed in software, and the remembered warmth. A curve of another shape
// is someone else's and is left alone, and one attempt is made per drop.
// Only while remembering is on: without it, a curve the user set back to
// neutral with this tool cannot be told from one the server dropped.
void WatchEngine::checkDimming(const std::vector<DisplayInfo>& displays, Lines& done) {
    auto& settings = DisplaySettingsStore::shared();
    if (!settings.isEnabled()) {
        dimmed_.clear();
        return;
    }
    auto& engine = BrightnessEngine::shared();
    // The records are read once a check, not once a display.
    auto records = settings.allPreferences();
    std::map<std::string, ShownCurve> dimmed;
    for (const auto& display : displays) {
        auto key = display.persistentKey();
        auto shown = engine.shownGammaState(display);
        if (!shown) continue;
        if (!shown->isNeutral()) {
            dimmed[key] = seen(*shown, records, key);
            continue;
        }
        auto last = dimmed_.find(key);
        if (last == dimmed_.end()) continue;
        GammaState wanted = last->second.curve;
        if (auto found = records.find(key); found != records.end()) {
            const auto& record = found->second;
            if (record.warmth != last->second.warmth) wanted.warmth = record.warmth.value_or(0.0);
            if (record.brightness != last->second.brightness && record.brightness &&
                engine.channel(display) == BrightnessChannel::gamma)
                wanted.dim = *record.brightness;
        }
        if (wanted.isNeutral()) continue;
        bool applied = engine.setGammaState(wanted, display);
        say(done,
            fmt::format("dimming dropped: {} the software dimming of {}", applied ? "re-applied" : "could not re-apply",
                        display.name),
            !applied);
    }
    dimmed_ = std::move(dimmed);
}

}  // namespace halvane
