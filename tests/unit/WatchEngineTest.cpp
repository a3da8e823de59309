// The watcher on a virtual clock: what it restores and applies when displays
// come and go, the system wakes or the settings are re-read, and that a burst
// of changes is acted on once, after it settles.
#include <gtest/gtest.h>

#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/PresetStore.h"
#include "core/memory/WatchEngine.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using sim::Json;
using Lines = std::vector<std::string>;

Json display(int id, const char* name, int serial) {
    return {{"id", id}, {"vendor", 10}, {"model", 20 + id}, {"serial", serial}, {"screen", {{"name", name}}},
            {"bounds", {{"x", (id - 1) * 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}}}};
}

class WatchEngineTest : public testing::Test {
protected:
    void SetUp() override {
        test::resetUserState();
        machine_ = std::make_unique<test::TestMachine>(
            Json{{"system", {{"preferredLanguages", {"en"}}}},
                 {"displays", {display(1, "Left", 1), display(2, "Right", 2), display(3, "Top", 3)}}}
                .dump());
        L10n::setTransientOverride(Language::english);
        // Left's warmth is remembered; a preset was saved with all three.
        auto& settings = DisplaySettingsStore::shared();
        ASSERT_TRUE(settings.setEnabled(true));
        ASSERT_TRUE(settings.writeAlways(key(1), [](DisplayPreferences& p) { p.warmth = 0.25; }));
        auto desk = PresetStore::shared().capture("Desk");
        ASSERT_TRUE(desk);
        ASSERT_TRUE(PresetStore::shared().setAutomatic(desk->id, true));
    }
    std::string key(int id) {
        for (const auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id == static_cast<DisplayID>(id)) return d.persistentKey();
        return {};
    }
    void setOnline(int index, bool online) {
        machine_->rig().rig().update([&](Json& doc) { doc["displays"][index]["online"] = online; });
    }
    // Looks every 250 ms for this long; every line the watcher printed.
    Lines watchFor(WatchEngine& watcher, std::chrono::milliseconds span) {
        Lines all;
        for (auto t = 0ms; t < span; t += WatchEngine::kLookEvery) {
            for (auto& line : watcher.look()) all.push_back(line);
            machine_->virtualClock().advance(WatchEngine::kLookEvery);
        }
        return all;
    }
    std::unique_ptr<test::TestMachine> machine_;
};

TEST_F(WatchEngineTest, AtStartEveryRememberedDisplayAndTheMatchingPresetComeBackOnce) {
    WatchEngine watcher;
    EXPECT_EQ(watchFor(watcher, 1750ms), Lines{}) << "nothing before the start settles";
    auto lines = watchFor(watcher, 5s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "start: restored Left: colour temperature");
    EXPECT_EQ(lines[1], "start: applied preset Desk to 3 display(s)");
    EXPECT_EQ(machine_->logEntries().back(), "INFO watch: start: applied preset Desk to 3 display(s)");
    EXPECT_EQ(watchFor(watcher, 10s), Lines{}) << "acted on once";
}

TEST_F(WatchEngineTest, DisplaysThatComeBackAreRestoredOnceTheBurstSettles) {
    WatchEngine watcher;
    watchFor(watcher, 3s);
    // Top goes: the two left match no preset, so nothing is applied.
    setOnline(2, false);
    EXPECT_EQ(watchFor(watcher, 5s), Lines{});
    // A dock brings Left and Top back one after the other.
    setOnline(0, false);
    watchFor(watcher, 3s);
    setOnline(0, true);
    EXPECT_EQ(watchFor(watcher, 1s), Lines{});
    setOnline(2, true);
    EXPECT_EQ(watchFor(watcher, 1750ms), Lines{}) << "the burst has not settled";
    auto lines = watchFor(watcher, 5s);
    EXPECT_EQ(lines, (Lines{"displays changed: restored Left: colour temperature",
                            "displays changed: applied preset Desk to 3 display(s)"}));

    // A preset that is not automatic is never applied; remembering off restores nothing.
    auto desk = PresetStore::shared().preset("Desk");
    ASSERT_TRUE(PresetStore::shared().setAutomatic(desk->id, false));
    ASSERT_TRUE(DisplaySettingsStore::shared().setEnabled(false));
    setOnline(0, false);
    watchFor(watcher, 3s);
    setOnline(0, true);
    EXPECT_EQ(watchFor(watcher, 5s), Lines{});
}

TEST_F(WatchEngineTest, AWakeOrAReloadRestoresEveryDisplay) {
    WatchEngine watcher;
    watchFor(watcher, 3s);
    // Asleep for a minute: uptime stood still, the time asleep grew.
    machine_->virtualClock().suspendSystem(60s);
    auto lines = watchFor(watcher, 3s);
    EXPECT_EQ(lines, (Lines{"wake: restored Left: colour temperature", "wake: applied preset Desk to 3 display(s)"}));
    // Less than a second is no sleep of the system.
    machine_->virtualClock().suspendSystem(500ms);
    EXPECT_EQ(watchFor(watcher, 3s), Lines{});

    watcher.reload();
    EXPECT_EQ(watcher.look(), (Lines{"settings re-read: restored Left: colour temperature",
                                     "settings re-read: applied preset Desk to 3 display(s)"}));
    EXPECT_EQ(watcher.actionsTaken(), 6u);
}

}  // namespace
}  // namespace halvane
