// The brightness engine: channel choice, DDC scaling on the wire, the system
// path, software dimming and warmth through the transfer formula; and the
// settings memory re-applying what it remembered.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>

#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/picture/BrightnessEngine.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::brightness_engine_test {
namespace {

using sim::Json;

// A panel on the system path; a monitor listing brightness in its capabilities
// (maximum 255); one without capabilities that answers a brightness read; one
// whose capabilities list brightness but which cannot read it; a display with
// no monitor behind it; an AirPlay display.
Json desk() {
    auto external = [](int id, int serial, const char* name) {
        return Json{{"id", id}, {"vendor", 10}, {"model", 20}, {"serial", serial}, {"screen", {{"name", name}}},
                    {"coreDisplay", {{"kDisplayTransportType", 3}}}};
    };
    return {{"system", {{"preferredLanguages", {"en"}}}},
            {"displays",
             {{{"id", 1}, {"builtin", true}, {"screen", {{"name", "Panel"}}}, {"systemBrightness", 0.6}},
              external(2, 1, "Wide"), external(3, 2, "Plain"), external(4, 3, "Mute"), external(5, 4, "Bare"),
              {{"id", 6}, {"vendor", 7}, {"screen", {{"name", "TV"}}}, {"coreDisplay", {{"kCGDisplayIsAirPlay", true}}}}}},
            {"monitors",
             {{{"location", "Internal"}},
              {{"vcp", {{"10", {60, 255}}, {"12", {30, 100}}}}, {"capabilities", "(vcp(10 12)mccs_ver(2.1))"}},
              {{"vcp", {{"10", {40, 100}}}}},
              {{"vcp", {{"12", {50, 0}}}}, {"capabilities", "(vcp(10 12)mccs_ver(2.2))"}}}}};
}

class BrightnessEngineTest : public testing::Test {
protected:
    void SetUp() override {
        test::resetUserState();
        machine_ = std::make_unique<test::TestMachine>(desk().dump());
        L10n::setTransientOverride(Language::english);
        DDCRegistry::shared().invalidate();
        engine_ = std::make_unique<BrightnessEngine>();
    }
    DisplayInfo display(DisplayID id) {
        for (auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id == id) return d;
        throw std::runtime_error("no display");
    }
    std::vector<std::string> traceSince(std::size_t from) {
        auto lines = machine_->traceLines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
    }
    std::vector<std::string> linesStarting(const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& line : machine_->traceLines())
            if (line.starts_with(prefix)) found.push_back(line);
        return found;
    }
    std::unique_ptr<test::TestMachine> machine_;
    // Created once the machine is installed: it loads the brightness framework.
    std::unique_ptr<BrightnessEngine> engine_;
};

TEST_F(BrightnessEngineTest, ChoosesOneChannelPerDisplayAndKeepsIt) {
    struct Case {
        DisplayID id;
        BrightnessChannel expected;
    } cases[] = {{1, BrightnessChannel::displayServices}, {2, BrightnessChannel::ddc}, {3, BrightnessChannel::ddc},
                 {4, BrightnessChannel::ddc},             {5, BrightnessChannel::gamma}, {6, BrightnessChannel::gamma}};
    for (const auto& c : cases) EXPECT_EQ(engine_->channel(display(c.id)), c.expected) << c.id;
    EXPECT_EQ(machine_->logEntries().back(), "INFO brightness channel for TV: gamma");
    auto logged = std::count_if(machine_->logEntries().begin(), machine_->logEntries().end(),
                                [](const auto& e) { return e.starts_with("INFO brightness channel for "); });
    EXPECT_EQ(logged, 6);

    // Decided once: no monitor traffic and no log line the second time.
    auto traced = machine_->traceLines().size();
    machine_->clearLog();
    for (const auto& c : cases) EXPECT_EQ(engine_->channel(display(c.id)), c.expected);
    EXPECT_EQ(machine_->traceLines().size(), traced);
    EXPECT_TRUE(machine_->logEntries().empty());

    // After invalidate, displays known to speak DDC are decided again without asking the monitors.
    engine_->invalidate();
    DDCRegistry::shared().invalidate();
    EXPECT_EQ(engine_->channel(display(3)), BrightnessChannel::ddc);
    EXPECT_EQ(machine_->traceLines().size(), traced);
    EXPECT_EQ(machine_->logEntries().back(), "INFO brightness channel for Plain: ddc");
}

TEST_F(BrightnessEngineTest, BuiltInWithoutAnyPathHasNoneAndAnExternalGetsSoftware) {
    Json rig = {{"displays",
                 {{{"id", 1}, {"builtin", true}, {"systemBrightness", 0.3}, {"systemBrightnessRefused", true}},
                  {{"id", 2}, {"vendor", 3}, {"systemBrightness", 0.3}, {"systemBrightnessRefused", true}}}}};
    test::TestMachine machine(rig.dump());
    BrightnessEngine engine;
    auto displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(engine.channel(displays[0]), BrightnessChannel::none);
    EXPECT_EQ(engine.channel(displays[1]), BrightnessChannel::gamma);
    EXPECT_EQ(engine.brightness(displays[0]), std::nullopt);
    EXPECT_FALSE(engine.setBrightness(0.5, displays[0]));
    EXPECT_TRUE(machine.traceLines().empty());

}

TEST_F(BrightnessEngineTest, DDCWritesScaleByTheMonitorsMaximumRoundingHalvesUp) {
    struct Case {
        DisplayID id;
        double level;
        std::string wire;    // the Set VCP Feature packet
        std::string effect;  // what the monitor did
    } cases[] = {
        {2, 0.5, "[84 03 10 00 80 28]", "monitor link=1 set 0x10 = 128"},  // 127.5 rounds up
        {3, 0.5, "[84 03 10 00 32 9a]", "monitor link=2 set 0x10 = 50"},
        {3, 1.7, "[84 03 10 00 64 cc]", "monitor link=2 set 0x10 = 100"},
        {3, -3, "[84 03 10 00 00 a8]", "monitor link=2 set 0x10 = 0"},
        {4, 0.5, "[84 03 10 00 32 9a]", "monitor link=3 ignores set 0x10"},  // no maximum: 100
    };
    for (const auto& c : cases) {
        auto d = display(c.id);
        engine_->channel(d);
        auto from = machine_->traceLines().size();
        EXPECT_TRUE(engine_->setBrightness(c.level, d)) << c.id << " " << c.level;
        auto lines = traceSince(from);
        // A Get VCP Feature request for the maximum, then exactly one Set VCP Feature.
        auto ask = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with("[82 01 10 ac]"); });
        auto set = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("[84 ") != l.npos; });
        ASSERT_NE(set, lines.end()) << c.id;
        EXPECT_LT(ask, set) << c.id;
        EXPECT_TRUE(set->ends_with("data=0x51 " + c.wire)) << *set;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("[84 ") != l.npos; }), 1);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.effect), lines.end()) << c.effect;
    }
    EXPECT_EQ(engine_->brightness(display(3)), 0.0);
    EXPECT_NEAR(*engine_->brightness(display(2)), 128.0 / 255, 1e-12);
    EXPECT_EQ(engine_->brightness(display(4)), std::nullopt);  // the read fails: no level
    EXPECT_EQ(BrightnessEngine::scaled(0.5, 255), 128);
    EXPECT_EQ(BrightnessEngine::scaled(0.5, 0), 0);
}

TEST_F(BrightnessEngineTest, ContrastGoesOverDDCWhateverTheBrightnessChannel) {
    EXPECT_EQ(engine_->contrast(display(2)), 0.3);
    EXPECT_TRUE(engine_->setContrast(0.25, display(2)));
    EXPECT_EQ(linesStarting("monitor link=1 set 0x12"), std::vector<std::string>{"monitor link=1 set 0x12 = 25"});
    // A monitor reporting a maximum of 0: the level reads 0 and every write is 0.
    EXPECT_EQ(engine_->contrast(display(4)), 0.0);
    EXPECT_TRUE(engine_->setContrast(0.9, display(4)));
    EXPECT_EQ(linesStarting("monitor link=3 set 0x12"), std::vector<std::string>{"monitor link=3 set 0x12 = 0"});
    // No DDC service: nothing to read or write, and no traffic.
    auto traced = machine_->traceLines().size();
    EXPECT_EQ(engine_->contrast(display(6)), std::nullopt);
    EXPECT_FALSE(engine_->setContrast(0.5, display(6)));
    EXPECT_EQ(engine_->contrast(display(1)), std::nullopt);
    EXPECT_EQ(machine_->traceLines().size(), traced);
}

TEST_F(BrightnessEngineTest, SystemPathReadsAndSetsInSinglePrecision) {
    auto panel = display(1);
    EXPECT_NEAR(*engine_->brightness(panel), 0.6, 1e-6);
    EXPECT_TRUE(engine_->setBrightness(0.4, panel));
    EXPECT_EQ(machine_->traceLines().back(), "DisplayServicesSetBrightness display=1 value=0.4");
    EXPECT_NEAR(*engine_->brightness(panel), 0.4, 1e-6);
    // The level is the rig's: it lasts beyond this process.
    EXPECT_NEAR(machine_->rig().rig().doc()["displays"][0]["systemBrightness"].get<double>(), 0.4, 1e-6);
}

TEST_F(BrightnessEngineTest, SoftwareDimmingAndWarmthShareOneTransferCurve) {
    auto tv = display(6);
    EXPECT_EQ(engine_->warmth(tv), 0.0);
    EXPECT_EQ(engine_->softwareDim(tv), 1.0);
    EXPECT_TRUE(engine_->setWarmth(1.0, tv));
    EXPECT_EQ(machine_->traceLines().back(), "transfer display=6 red=0/1/1 green=0/0.86/1 blue=0/0.6/1");

    EXPECT_TRUE(engine_->setBrightness(0.5, tv));  // keeps the warmth
    EXPECT_EQ(machine_->traceLines().back(), "transfer display=6 red=0/0.5/1 green=0/0.43/1 blue=0/0.3/1");
    EXPECT_TRUE(engine_->setWarmth(0.5, tv));  // keeps the dim
    EXPECT_EQ(machine_->traceLines().back(), "transfer display=6 red=0/0.5/1 green=0/0.465/1 blue=0/0.4/1");

    // Never fully dark; the stored dim is what was asked for.
    EXPECT_TRUE(engine_->setBrightness(0, tv));
    EXPECT_EQ(machine_->traceLines().back(), "transfer display=6 red=0/0.08/1 green=0/0.0744/1 blue=0/0.064/1");
    EXPECT_EQ(engine_->brightness(tv), 0.0);
    EXPECT_TRUE(engine_->setSoftwareDim(0.05, tv));
    EXPECT_EQ(engine_->softwareDim(tv), 0.05);
    EXPECT_EQ(machine_->traceLines().back(), "transfer display=6 red=0/0.08/1 green=0/0.0744/1 blue=0/0.064/1");

    // Values beyond the range are kept, and limited when applied.
    EXPECT_TRUE(engine_->setWarmth(3.0, tv));
    EXPECT_EQ(engine_->warmth(tv), 3.0);
    EXPECT_TRUE(engine_->setSoftwareDim(4.0, tv));
    EXPECT_EQ(machine_->traceLines().back(), "transfer display=6 red=0/1/1 green=0/0.86/1 blue=0/0.6/1");
    EXPECT_EQ(BrightnessEngine::transferFormula({-1, -1}), BrightnessEngine::transferFormula({0.08, 0}));
}

TEST_F(BrightnessEngineTest, FailedCurvesStayStoredAndRestoringForgetsThem) {
    machine_->rig().rig().update([](Json& doc) { doc["displays"][5]["transferRefused"] = true; });
    auto tv = display(6), bare = display(5);
    EXPECT_FALSE(engine_->setWarmth(0.7, tv));
    EXPECT_EQ(machine_->traceLines().back(), "transfer display=6 red=0/1/1 green=0/0.902/1 blue=0/0.72/1 -> refused");
    EXPECT_EQ(engine_->warmth(tv), 0.7);
    EXPECT_FALSE(engine_->setBrightness(0.3, tv));
    EXPECT_EQ(engine_->softwareDim(tv), 0.3);

    // Re-applying leaves a display that is neutral within a hair alone.
    EXPECT_TRUE(engine_->setSoftwareDim(0.9995, bare));
    EXPECT_TRUE(engine_->setWarmth(0.0005, bare));
    auto from = machine_->traceLines().size();
    engine_->reapplySoftwareDimming();
    EXPECT_EQ(traceSince(from), (std::vector<std::string>{
                                    "transfer display=6 red=0/0.3/1 green=0/0.2706/1 blue=0/0.216/1 -> refused"}));

    engine_->restoreAllGamma();
    EXPECT_EQ(machine_->traceLines().back(), "CGDisplayRestoreColorSyncSettings");
    for (auto id : {5u, 6u}) {
        EXPECT_EQ(engine_->warmth(display(id)), 0.0);
        EXPECT_EQ(engine_->softwareDim(display(id)), 1.0);
    }
}

// Where a curve outlives its process (an X server's gamma ramps), the next
// process reads the dimming and warmth back from the curve it finds.
TEST(GammaStateTest, ACurveOfTheEnginesShapeGivesBackItsState) {
    struct Case {
        GammaState state;
    } cases[] = {{{1.0, 0.0}}, {{0.4, 0.0}}, {{1.0, 0.5}}, {{0.4, 0.5}}, {{0.08, 1.0}}, {{0.73, 0.25}}};
    for (const auto& c : cases) {
        auto formula = BrightnessEngine::transferFormula(c.state);
        // As a 16-bit ramp keeps it.
        for (float* value : {&formula.redMax, &formula.greenMax, &formula.blueMax})
            *value = std::round(*value * 65535) / 65535;
        auto back = BrightnessEngine::gammaState(formula);
        ASSERT_TRUE(back) << c.state.dim << " " << c.state.warmth;
        EXPECT_NEAR(back->dim, c.state.dim, 1e-4);
        EXPECT_NEAR(back->warmth, c.state.warmth, 1e-3);
    }
    // Curves of another shape are no dimming of this engine's.
    os::TransferFormula curved, lifted, greenish;
    curved.redGamma = curved.greenGamma = curved.blueGamma = 2.2f;
    lifted.redMin = lifted.greenMin = lifted.blueMin = 0.1f;
    greenish.greenMax = 0.5f;
    for (const auto& formula : {curved, lifted, greenish}) EXPECT_FALSE(BrightnessEngine::gammaState(formula));
}

TEST_F(BrightnessEngineTest, TransferCurvesEndWithTheProcess) {
    auto& windowServer = machine_->windowServer();
    machine_->rig().rig().update([](Json& doc) { doc["displays"][4]["transfer"] = {0, 0.9, 1, 0, 0.9, 1, 0, 0.9, 1}; });
    EXPECT_TRUE(engine_->setWarmth(1.0, display(5)));
    EXPECT_EQ(windowServer.transferFormula(5)->blueMax, 0.6f);
    // Nothing of it reaches the rig file: another process starts from the calibration.
    EXPECT_EQ(machine_->rig().rig().doc()["displays"][4]["transfer"][7], 0.9);
    test::TestMachine next(machine_->rig().rig().doc().dump());
    EXPECT_EQ(next.windowServer().transferFormula(5)->blueMax, 0.9f);
    EXPECT_EQ(next.windowServer().transferFormula(6), os::TransferFormula{});
    // Restoring returns this process's displays to the calibration too.
    windowServer.restoreColorSyncSettings();
    EXPECT_EQ(windowServer.transferFormula(5)->blueMax, 0.9f);
}

// ---- Re-applying remembered settings ----------------------------------------

class SettingsRestoreTest : public BrightnessEngineTest {
protected:
    void SetUp() override {
        BrightnessEngineTest::SetUp();
        BrightnessEngine::shared().invalidate();
        BrightnessEngine::shared().restoreAllGamma();
        store_.setEnabled(true);
    }
    DisplaySettingsStore& store_ = DisplaySettingsStore::shared();
};

TEST_F(SettingsRestoreTest, RestoreAppliesEachRememberedValueAndNamesIt) {
    auto wide = display(2);
    store_.update(wide.persistentKey(), [](DisplayPreferences& p) {
        p.brightness = 0.5, p.contrast = 0.4, p.warmth = 0.0005, p.rotation = 45, p.volume = 0.3;
    });
    machine_->clearLog();
    // The monitor has no volume feature (its capabilities list none), so no volume is written or claimed.
    EXPECT_EQ(store_.restore(wide), (std::vector<std::string>{"brightness", "contrast"}));
    EXPECT_EQ(linesStarting("monitor link=1 set"),
              (std::vector<std::string>{"monitor link=1 set 0x10 = 128", "monitor link=1 set 0x12 = 40"}));
    EXPECT_EQ(machine_->logEntries().back(), "INFO restored brightness,contrast for Wide");

    // A warmth above the threshold is re-applied, and the words follow the language.
    auto tv = display(6);
    store_.update(tv.persistentKey(), [](DisplayPreferences& p) { p.warmth = 0.002, p.brightness = 0.5; });
    L10n::setTransientOverride(Language::chinese);
    EXPECT_EQ(store_.restore(tv), (std::vector<std::string>{"亮度", "色温"}));
    EXPECT_EQ(BrightnessEngine::shared().warmth(tv), 0.002);
    L10n::setTransientOverride(Language::english);

    // Nothing with remembering off, nor for a display without a record.
    store_.setEnabled(false);
    EXPECT_TRUE(store_.restore(wide).empty());
    store_.setEnabled(true);
    EXPECT_TRUE(store_.restore(display(5)).empty());
}

TEST_F(SettingsRestoreTest, ProtectionReappliesOnlyResolutionAndOrientation) {
    machine_->rig().rig().update([](Json& doc) {
        doc["displays"][2]["modes"] = {{{"n", 0}, {"w", 1920}, {"h", 1080}, {"hz", 60}, {"flags", "0x7"}},
                                       {{"n", 1}, {"w", 1280}, {"h", 720}, {"hz", 60}, {"flags", "0x3"}}};
        doc["displays"][2]["currentMode"] = 0;
    });
    auto plain = display(3);
    store_.setEnabled(false);
    store_.setProtected(true, plain);  // remembers cgs:0 and Standard
    store_.writeAlways(plain.persistentKey(), [](DisplayPreferences& p) { p.modeID = "cgs:1", p.brightness = 0.2; });
    machine_->clearLog();
    EXPECT_EQ(store_.enforceProtection(plain), std::vector<std::string>{"resolution"});
    EXPECT_EQ(display(3).currentMode->id, "cgs:1");
    EXPECT_EQ(machine_->logEntries().back(), "INFO protection restored resolution on Plain");
    EXPECT_TRUE(linesStarting("monitor link=2 set").empty());  // brightness is not protection's business

    // Already there, a mode that is gone, or an unprotected record: nothing to do.
    EXPECT_TRUE(store_.enforceProtection(display(3)).empty());
    store_.writeAlways(plain.persistentKey(), [](DisplayPreferences& p) { p.modeID = "cgs:99"; });
    EXPECT_TRUE(store_.enforceProtection(plain).empty());
    store_.setProtected(false, plain);
    store_.writeAlways(plain.persistentKey(), [](DisplayPreferences& p) { p.modeID = "cgs:0"; });
    EXPECT_TRUE(store_.enforceProtection(display(3)).empty());
}

}  // namespace
}  // namespace halvane::brightness_engine_test
