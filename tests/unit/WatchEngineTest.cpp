// The watcher on a virtual clock: what it restores and applies when displays
// come and go, the system wakes or the settings are re-read, and that a burst
// of changes is acted on once, after it settles; dimming the display server
// dropped, and a DDC/CI monitor that answers again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/memory/PresetStore.h"
#include "core/memory/WatchEngine.h"
#include "core/picture/BrightnessEngine.h"
#include "core/services/L10n.h"
#include "os/Machine.h"
#include "support/TestRig.h"

namespace halvane::watch_engine_test {
namespace {

using namespace std::chrono_literals;
using sim::Json;
using Lines = std::vector<std::string>;

Json display(int id, const char* name, int serial) {
    return {{"id", id}, {"vendor", 10}, {"model", 20 + id}, {"serial", serial}, {"screen", {{"name", name}}},
            {"bounds", {{"x", (id - 1) * 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}}}};
}

// A rig on a virtual clock, each test with its own remembered settings, and
// the process's engines forgetting what earlier tests decided.
class WatchRig : public testing::Test {
protected:
    void startRig(const Json& rig) {
        test::resetUserState();
        machine_ = std::make_unique<test::TestMachine>(rig.dump());
        L10n::setTransientOverride(Language::english);
        DDCRegistry::shared().invalidate();
        BrightnessEngine::shared().invalidate();
        BrightnessEngine::shared().restoreAllGamma();
        machine_->clearLog();
    }
    static DisplayInfo online(int id) {
        for (const auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id == static_cast<DisplayID>(id)) return d;
        return {};
    }
    static std::string key(int id) { return online(id).persistentKey(); }
    // Looks every 250 ms for this long; every line the watcher printed.
    Lines watchFor(WatchEngine& watcher, std::chrono::milliseconds span) {
        Lines all;
        for (auto t = 0ms; t < span; t += WatchEngine::kLookEvery) {
            for (auto& line : watcher.look()) all.push_back(line);
            machine_->virtualClock().advance(WatchEngine::kLookEvery);
        }
        return all;
    }
    bool logged(const std::string& entry) const {
        const auto& log = machine_->logEntries();
        return std::find(log.begin(), log.end(), entry) != log.end();
    }
    std::unique_ptr<test::TestMachine> machine_;
};

class WatchEngineTest : public WatchRig {
protected:
    void SetUp() override {
        startRig({{"system", {{"preferredLanguages", {"en"}}}},
                  {"displays", {display(1, "Left", 1), display(2, "Right", 2), display(3, "Top", 3)}}});
        // Left's warmth is remembered; a preset was saved with all three.
        auto& settings = DisplaySettingsStore::shared();
        ASSERT_TRUE(settings.setEnabled(true));
        ASSERT_TRUE(settings.writeAlways(key(1), [](DisplayPreferences& p) { p.warmth = 0.25; }));
        auto desk = PresetStore::shared().capture("Desk");
        ASSERT_TRUE(desk);
        ASSERT_TRUE(PresetStore::shared().setAutomatic(desk->id, true));
    }
    void setOnline(int index, bool on) {
        machine_->rig().rig().update([&](Json& doc) { doc["displays"][index]["online"] = on; });
    }
};

TEST_F(WatchEngineTest, AtStartEveryRememberedDisplayAndTheMatchingPresetComeBackOnce) {
    // The machine has slept before the watcher started: that is no wake.
    machine_->virtualClock().suspendSystem(1h);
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

// The display server drops a curve (rig: `transferDrops` changes); the
// remembered dimming comes back once per drop, and nothing else is touched.
TEST_F(WatchEngineTest, DimmingTheServerDroppedComesBackOncePerDrop) {
    auto desk = PresetStore::shared().preset("Desk");
    ASSERT_TRUE(PresetStore::shared().setAutomatic(desk->id, false));
    auto& settings = DisplaySettingsStore::shared();
    auto& engine = BrightnessEngine::shared();
    ASSERT_TRUE(settings.writeAlways(key(1), [](DisplayPreferences& p) { p.brightness = 0.4; }));
    int drops = 0;
    auto drop = [&] { machine_->rig().rig().update([&](Json& doc) { doc["displays"][0]["transferDrops"] = ++drops; }); };
    auto shows = [&](double dim, double warmth) {
        auto shown = engine.shownGammaState(online(1));
        return shown && std::abs(shown->dim - dim) < 1e-3 && std::abs(shown->warmth - warmth) < 1e-3;
    };
    const Lines reapplied{"dimming dropped: re-applied the software dimming of Left"};

    WatchEngine watcher;
    EXPECT_EQ(watchFor(watcher, 3s), (Lines{"start: restored Left: brightness, colour temperature"}));
    ASSERT_TRUE(shows(0.4, 0.25));
    // Each drop is one event: the dimming comes back once, within a check.
    for (int i = 0; i < 2; ++i) {
        drop();
        EXPECT_TRUE(shows(1, 0)) << "the rig dropped the curve";
        EXPECT_EQ(watchFor(watcher, 1250ms), reapplied) << "drop " << i;
        EXPECT_TRUE(shows(0.4, 0.25));
        EXPECT_EQ(watchFor(watcher, 5s), Lines{});
    }
    EXPECT_TRUE(logged("INFO watch: dimming dropped: re-applied the software dimming of Left"));

    // A display that refuses its curve is tried once for the drop, and says so as an error.
    machine_->rig().rig().update([](Json& doc) { doc["displays"][0]["transferRefused"] = true; });
    drop();
    EXPECT_EQ(watchFor(watcher, 5s), (Lines{"dimming dropped: could not re-apply the software dimming of Left"}));
    EXPECT_TRUE(logged("ERROR watch: dimming dropped: could not re-apply the software dimming of Left"));
    machine_->rig().rig().update([](Json& doc) { doc["displays"][0]["transferRefused"] = false; });

    // Changes the user makes are left alone: back to full brightness and no
    // warmth with the tool (remembered as such), then someone else's curve.
    ASSERT_TRUE(engine.setGammaState({0.4, 0.25}, online(1)));
    watchFor(watcher, 2s);
    ASSERT_TRUE(settings.update(key(1), [](DisplayPreferences& p) { p.brightness = 1.0, p.warmth = 0.0; }));
    ASSERT_TRUE(engine.setGammaState({1.0, 0.0}, online(1)));
    EXPECT_EQ(watchFor(watcher, 5s), Lines{});
    ASSERT_TRUE(settings.update(key(1), [](DisplayPreferences& p) { p.brightness = 0.4; }));
    ASSERT_TRUE(engine.setSoftwareDim(0.4, online(1)));
    watchFor(watcher, 2s);
    os::TransferFormula foreign;
    foreign.redGamma = foreign.greenGamma = foreign.blueGamma = 2.2f;
    ASSERT_EQ(machine_->windowServer().setTransferFormula(1, foreign), 0);
    EXPECT_EQ(watchFor(watcher, 5s), Lines{});
    EXPECT_EQ(machine_->windowServer().transferFormula(1), foreign);

    // With remembering off the watcher does not know what the user wants kept.
    ASSERT_TRUE(engine.setSoftwareDim(0.4, online(1)));
    watchFor(watcher, 2s);
    ASSERT_TRUE(settings.setEnabled(false));
    drop();
    EXPECT_EQ(watchFor(watcher, 5s), Lines{});
}

// What comes back after a drop is the curve that was shown, warmth included,
// also where it is not what is remembered: warmth set before remembering was
// turned on, a curve a preset applied.
TEST_F(WatchEngineTest, ADropBringsBackTheWholeCurveThatWasShown) {
    auto desk = PresetStore::shared().preset("Desk");
    ASSERT_TRUE(PresetStore::shared().setAutomatic(desk->id, false));
    auto& settings = DisplaySettingsStore::shared();
    auto& engine = BrightnessEngine::shared();
    struct Case {
        const char* what;
        int id;
        std::optional<double> rememberedBrightness;  // written before the curve
        GammaState curve;
    } cases[] = {
        {"warmth only, nothing remembered", 2, std::nullopt, {1.0, 0.2}},
        {"warmth set before remembering, brightness remembered", 3, 0.5, {0.5, 0.2}},
        {"a preset's curve over what is remembered (0.4, warmth 0.25)", 1, 0.4, {0.6, 0.3}},
    };
    WatchEngine watcher;
    watchFor(watcher, 3s);
    int drops = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rememberedBrightness) {
            ASSERT_TRUE(settings.writeAlways(key(c.id), [&](DisplayPreferences& p) { p.brightness = c.rememberedBrightness; }));
        }
        ASSERT_TRUE(engine.setGammaState(c.curve, online(c.id)));
        EXPECT_EQ(watchFor(watcher, 2s), Lines{});
        machine_->rig().rig().update([&](Json& doc) { doc["displays"][c.id - 1]["transferDrops"] = ++drops; });
        EXPECT_EQ(watchFor(watcher, 1250ms),
                  Lines{"dimming dropped: re-applied the software dimming of " + online(c.id).name});
        auto shown = engine.shownGammaState(online(c.id));
        ASSERT_TRUE(shown);
        EXPECT_NEAR(shown->dim, c.curve.dim, 1e-3);
        EXPECT_NEAR(shown->warmth, c.curve.warmth, 1e-3);
    }
}

// Two DDC/CI monitors: Kestrel answers from the start, Sleeper is silent.
class WatchMonitorTest : public WatchRig {
protected:
    void SetUp() override {
        auto monitor = [](int id, int serial, const char* name) {
            return Json{{"id", id}, {"vendor", 30}, {"model", 40}, {"serial", serial}, {"screen", {{"name", name}}},
                        {"bounds", {{"x", (id - 1) * 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}}}};
        };
        startRig({{"system", {{"preferredLanguages", {"en"}}}},
                  {"displays", {monitor(1, 1, "Kestrel"), monitor(2, 2, "Sleeper")}},
                  {"monitors",
                   {{{"vcp", {{"10", {60, 100}}, {"12", {50, 100}}}}},
                    {{"vcp", {{"10", {60, 100}}, {"12", {50, 100}}}}, {"faults", {{"silent", true}}}}}}});
        auto& settings = DisplaySettingsStore::shared();
        ASSERT_TRUE(settings.setEnabled(true));
        ASSERT_TRUE(settings.writeAlways(key(1), [](DisplayPreferences& p) { p.brightness = 0.3, p.contrast = 0.7; }));
        ASSERT_TRUE(settings.writeAlways(key(2), [](DisplayPreferences& p) { p.contrast = 0.6; }));
    }
    void setMonitor(int index, bool silent, int brightness) {
        machine_->rig().rig().update([&](Json& doc) {
            doc["monitors"][index]["faults"]["silent"] = silent;
            doc["monitors"][index]["vcp"]["10"][0] = brightness;
        });
    }
    int brightnessOf(int index) { return machine_->rig().rig().doc()["monitors"][index]["vcp"]["10"][0].get<int>(); }
    // Brightness requests (Get VCP Feature 0x10) written to a monitor's link.
    std::size_t brightnessReadsOn(int link) {
        auto lines = machine_->traceLines();
        auto request = fmt::format("i2c write link={} chip=0x37 data=0x51 [82 01 10", link);
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(request); }));
    }
};

TEST_F(WatchMonitorTest, AMonitorThatAnswersAgainGetsItsSettingsBackOnce) {
    WatchEngine watcher;
    EXPECT_EQ(watchFor(watcher, 3s), (Lines{"start: restored Kestrel: brightness, contrast",
                                            "start: restored Sleeper: nothing took effect"}));
    EXPECT_EQ(brightnessOf(0), 30);

    // Quiet: the monitors are asked at the probe's pace, not at every look.
    auto before = brightnessReadsOn(0);
    EXPECT_EQ(watchFor(watcher, 20s), Lines{});
    auto reads = brightnessReadsOn(0) - before;
    EXPECT_GE(reads, 3u);
    EXPECT_LE(reads, 5u);

    // Switched off at its button, Kestrel falls silent and forgets its brightness.
    setMonitor(0, true, 100);
    EXPECT_EQ(watchFor(watcher, 6s), Lines{});
    EXPECT_TRUE(logged("INFO watch: Kestrel stopped answering over DDC/CI"));
    setMonitor(0, false, 100);
    EXPECT_EQ(watchFor(watcher, 6s), (Lines{"monitor woke: restored Kestrel: brightness, contrast"}));
    EXPECT_EQ(brightnessOf(0), 30);
    EXPECT_EQ(watchFor(watcher, 15s), Lines{}) << "one wake, one restore";

    // Sleeper never answered before: its first answer is not a wake.
    setMonitor(1, false, 60);
    EXPECT_EQ(watchFor(watcher, 12s), Lines{});
    // Once it has answered, falling silent and answering again is.
    setMonitor(1, true, 60);
    watchFor(watcher, 6s);
    setMonitor(1, false, 60);
    EXPECT_EQ(watchFor(watcher, 6s), (Lines{"monitor woke: restored Sleeper: contrast"}));
}

// A monitor that is silent when the displays change is restored with them,
// and once more when it answers, but not twice for one return.
TEST_F(WatchMonitorTest, AMonitorSilentAtAReturnIsRestoredWhenItAnswers) {
    WatchEngine watcher;
    watchFor(watcher, 8s);
    setMonitor(0, true, 100);
    machine_->rig().rig().update([](Json& doc) { doc["displays"][0]["online"] = false; });
    watchFor(watcher, 6s);
    machine_->rig().rig().update([](Json& doc) { doc["displays"][0]["online"] = true; });
    EXPECT_EQ(watchFor(watcher, 3s), (Lines{"displays changed: restored Kestrel: nothing took effect"}));
    EXPECT_EQ(watchFor(watcher, 6s), Lines{});
    setMonitor(0, false, 100);
    EXPECT_EQ(watchFor(watcher, 6s), (Lines{"monitor woke: restored Kestrel: brightness, contrast"}));
    EXPECT_EQ(brightnessOf(0), 30);
    EXPECT_EQ(watchFor(watcher, 10s), Lines{});
}

}  // namespace
}  // namespace halvane::watch_engine_test
