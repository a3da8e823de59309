// The rotation engine against the rig's window server: turns that show at
// once or late, refusals, the support cache, and what a turn does to bounds.
#include <gtest/gtest.h>

#include "core/displays/DisplayRegistry.h"
#include "core/memory/DisplaySettingsStore.h"
#include "core/modes/ModeEngine.h"
#include "core/modes/RotationEngine.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::rotation_test {
namespace {

using namespace std::chrono_literals;
using sim::Json;

// Two monitors of one make and serial (twins: told apart by their display IDs),
// a third that the window server refuses to turn, each with a small private
// mode table.
Json rig() {
    Json modes = Json::array({{{"n", 1}, {"w", 1920}, {"h", 1080}, {"hz", 60}, {"flags", "0x7"}},
                              {{"n", 2}, {"w", 1280}, {"h", 720}, {"hz", 60}, {"flags", "0x3"}}});
    auto display = [&](int id, const char* name) {
        return Json{{"id", id},        {"vendor", 1552}, {"model", 41234}, {"serial", 7},
                    {"bounds", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                    {"rotation", 0},   {"modes", modes}, {"currentMode", 1}, {"screen", {{"name", name}}}};
    };
    Json doc = {{"displays", {display(2, "Studio"), display(3, "Twin"), display(4, "Fixed")}}};
    doc["displays"][2]["serial"] = 9;
    doc["displays"][2]["rotationStatus"] = 1000;
    return doc;
}

class RotationTest : public testing::Test {
protected:
    explicit RotationTest(const Json& doc = rig()) : machine_(doc.dump()) { RotationEngine::invalidateSupportCache(); }

    DisplayInfo display(DisplayID id) {
        for (const auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id == id) return d;
        ADD_FAILURE() << "no display " << id;
        return {};
    }
    void edit(const std::function<void(Json&)>& change) { machine_.rig().rig().update(change); }
    Json onDisk() const { return sim::RigFile::open(machine_.folder() / "rig.json").doc()["displays"]; }

    test::TestMachine machine_;
};

TEST_F(RotationTest, QuarterTurnsSwapTheBoundsAndPersist) {
    ASSERT_TRUE(RotationEngine::rotate(display(2), Rotation::ninety));
    auto turned = display(2);
    EXPECT_EQ(turned.rotation, Rotation::ninety);
    EXPECT_EQ(turned.bounds.width, 1080);
    EXPECT_EQ(turned.bounds.height, 1920);
    EXPECT_EQ(onDisk()[0]["rotation"], 90);
    EXPECT_EQ(onDisk()[0]["bounds"]["width"], 1080);

    // From one side to the other is a half turn: the bounds stay as they are.
    ASSERT_TRUE(RotationEngine::rotate(display(2), Rotation::twoSeventy));
    EXPECT_EQ(display(2).bounds.width, 1080);
    // A mode applied while on its side sizes the bounds turned the same way.
    ASSERT_TRUE(ModeEngine::apply(ModeEngine::allModes(2)[1], 2));
    EXPECT_EQ(display(2).bounds.width, 720);
    EXPECT_EQ(display(2).bounds.height, 1280);
    ASSERT_TRUE(RotationEngine::rotate(display(2), Rotation::oneEighty));
    EXPECT_EQ(display(2).bounds.width, 1280);
    EXPECT_EQ(display(2).bounds.height, 720);

    EXPECT_EQ(machine_.traceLines()[0], "SLSSetDisplayRotation display=2 degrees=90 -> 0");
    EXPECT_EQ(machine_.logEntries()[0], "INFO SLSSetDisplayRotation(2, 90) → 0");
    EXPECT_EQ(machine_.virtualClock().slept(), 3 * RotationEngine::kPollInterval);
}

TEST_F(RotationTest, TheCurrentAngleMakesNoCallAtAll) {
    edit([](Json& doc) { doc["displays"][0]["rotation"] = 180; });
    EXPECT_TRUE(RotationEngine::rotate(display(2), Rotation::oneEighty));
    // Even a display that would refuse: nothing is asked.
    EXPECT_TRUE(RotationEngine::rotate(display(4), Rotation::zero));
    EXPECT_TRUE(machine_.traceLines().empty());
    EXPECT_TRUE(machine_.logEntries().empty());
    EXPECT_EQ(machine_.virtualClock().slept(), 0ns);
}

TEST_F(RotationTest, ReadsTheAngleRoundedAndReduced) {
    struct Case {
        double degrees;
        Rotation expected;
    } cases[] = {{89.6, Rotation::ninety}, {45, Rotation::zero},       {-90, Rotation::zero},
                 {450, Rotation::ninety},  {269.5, Rotation::twoSeventy}, {180.4, Rotation::oneEighty}};
    for (const auto& c : cases) {
        edit([&](Json& doc) { doc["displays"][0]["rotation"] = c.degrees; });
        EXPECT_EQ(RotationEngine::current(2), c.expected) << c.degrees;
    }
}

TEST_F(RotationTest, AnAngleThatShowsLateIsConfirmedByPolling) {
    edit([](Json& doc) { doc["displays"][0]["rotationDelay"] = 1.0; });
    EXPECT_TRUE(RotationEngine::rotate(display(2), Rotation::ninety));
    EXPECT_EQ(machine_.virtualClock().slept(), 1s);
    EXPECT_FALSE(onDisk()[0].contains("pendingRotation"));
}

TEST_F(RotationTest, AnAngleThatShowsTooLateFailsAfterThirtyPolls) {
    edit([](Json& doc) { doc["displays"][0]["rotationDelay"] = 5.0; });
    EXPECT_FALSE(RotationEngine::rotate(display(2), Rotation::ninety));
    EXPECT_EQ(machine_.virtualClock().slept(), 30 * RotationEngine::kPollInterval);
    EXPECT_EQ(machine_.logEntries(), (std::vector<std::string>{"INFO SLSSetDisplayRotation(2, 90) → 0",
                                                               "ERROR rotation to 90° did not take effect on Studio"}));
    // The window server is left to finish what it accepted.
    EXPECT_EQ(display(2).rotation, Rotation::zero);
    machine_.virtualClock().advance(2s);
    EXPECT_EQ(display(2).rotation, Rotation::ninety);
    EXPECT_EQ(display(2).bounds.width, 1080);
}

TEST_F(RotationTest, ARefusedRequestReturnsAtOnceWithItsStatus) {
    EXPECT_FALSE(RotationEngine::rotate(display(4), Rotation::ninety));
    EXPECT_EQ(machine_.logEntries(), std::vector<std::string>{"INFO SLSSetDisplayRotation(4, 90) → 1000"});
    EXPECT_EQ(machine_.traceLines(), std::vector<std::string>{"SLSSetDisplayRotation display=4 degrees=90 -> 1000"});
    EXPECT_EQ(machine_.virtualClock().slept(), 0ns);
    EXPECT_EQ(display(4).rotation, Rotation::zero);
    EXPECT_EQ(display(4).bounds.width, 1920);
}

TEST_F(RotationTest, SupportIsProbedOncePerPersistentKey) {
    EXPECT_TRUE(RotationEngine::isSupported(display(2)));
    EXPECT_TRUE(RotationEngine::isSupported(display(2)));
    // A twin has a key of its own, and so an entry of its own.
    EXPECT_TRUE(RotationEngine::isSupported(display(3)));
    EXPECT_TRUE(RotationEngine::isSupported(display(3)));
    EXPECT_FALSE(RotationEngine::isSupported(display(4)));
    EXPECT_EQ(machine_.traceLines(), (std::vector<std::string>{"SLSSetDisplayRotation display=2 degrees=0 -> 0",
                                                               "SLSSetDisplayRotation display=3 degrees=0 -> 0",
                                                               "SLSSetDisplayRotation display=4 degrees=0 -> 1000"}));
    EXPECT_EQ(machine_.logEntries(), (std::vector<std::string>{"INFO rotation support for Studio: true",
                                                               "INFO rotation support for Twin: true",
                                                               "INFO rotation support for Fixed: false"}));

    RotationEngine::invalidateSupportCache();
    EXPECT_TRUE(RotationEngine::isSupported(display(3)));
    EXPECT_EQ(machine_.traceLines().back(), "SLSSetDisplayRotation display=3 degrees=0 -> 0");
}

TEST_F(RotationTest, TheProbeReappliesTheRecordedAngleEvenWhenStale) {
    auto stale = display(2);
    stale.rotation = Rotation::ninety;
    EXPECT_TRUE(RotationEngine::isSupported(stale));
    EXPECT_EQ(display(2).rotation, Rotation::ninety);
    EXPECT_EQ(display(2).bounds.height, 1920);
}

// The orientation step of re-applying remembered settings.
class RememberedOrientationTest : public RotationTest {
protected:
    RememberedOrientationTest() {
        test::resetUserState();
        L10n::setTransientOverride(Language::english);
        machine_.clearLog();
    }
    void remember(const char* key, std::optional<std::int64_t> degrees, bool locked = true) {
        DisplaySettingsStore::shared().writeAlways(key, [&](DisplayPreferences& p) {
            p.rotation = degrees;
            p.protected_ = locked;
        });
    }
    DisplaySettingsStore& store_ = DisplaySettingsStore::shared();
};

TEST_F(RememberedOrientationTest, AProtectedOrientationIsTurnedBack) {
    remember("1552-41234-7@display2", 270);
    EXPECT_EQ(store_.enforceProtection(display(2)), std::vector<std::string>{"orientation"});
    EXPECT_EQ(display(2).rotation, Rotation::twoSeventy);
    EXPECT_EQ(display(2).bounds.width, 1080);
    EXPECT_EQ(machine_.logEntries().back(), "INFO protection restored orientation on Studio");
    // Already there: nothing to do, no word.
    EXPECT_TRUE(store_.enforceProtection(display(2)).empty());
    EXPECT_EQ(machine_.traceLines().size(), 2u);  // the probe and the turn
}

TEST_F(RememberedOrientationTest, OddAnglesRefusalsAndTurnsThatNeverShowAddNoWord) {
    remember("1552-41234-7@display2", 45);
    EXPECT_TRUE(store_.enforceProtection(display(2)).empty());
    EXPECT_TRUE(machine_.traceLines().empty());

    remember("1552-41234-9", 90);  // the display that refuses
    EXPECT_TRUE(store_.enforceProtection(display(4)).empty());
    EXPECT_EQ(machine_.traceLines(), std::vector<std::string>{"SLSSetDisplayRotation display=4 degrees=0 -> 1000"});

    edit([](Json& doc) { doc["displays"][0]["rotationDelay"] = 5.0; });
    remember("1552-41234-7@display2", 180);
    EXPECT_TRUE(store_.enforceProtection(display(2)).empty());
    EXPECT_EQ(machine_.logEntries().back(), "ERROR rotation to 180° did not take effect on Studio");
}

TEST_F(RememberedOrientationTest, RestoreTurnsOnlyWhileRememberingIsOn) {
    remember("1552-41234-7@display2", 90, false);
    EXPECT_TRUE(store_.restore(display(2)).empty());
    EXPECT_TRUE(store_.enforceProtection(display(2)).empty());  // not protected
    store_.setEnabled(true);
    EXPECT_EQ(store_.restore(display(2)), std::vector<std::string>{"orientation"});
    EXPECT_EQ(display(2).rotation, Rotation::ninety);
    EXPECT_EQ(machine_.logEntries().back(), "INFO restored orientation for Studio");
}

// Withholding needs a process of its own: a library once loaded stays loaded.
TEST(RotationWithoutSkyLightTest, NothingIsAvailableAndNothingIsAnError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto doc = rig();
            doc["system"]["withheldLibraries"] = {"SkyLight"};
            test::TestMachine machine(doc.dump());
            auto studio = DisplayRegistry::shared().onlineDisplays().at(0);
            bool ok = !RotationEngine::isSupported(studio) && !RotationEngine::rotate(studio, Rotation::ninety) &&
                      !RotationEngine::isSupported(studio) && machine.traceLines().empty() &&
                      RotationEngine::current(2) == Rotation::zero;
            for (const auto& line : machine.logEntries()) ok = ok && !line.starts_with("ERROR");
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(RigRotationTest, OnlyQuarterAnglesOfKnownDisplaysAreAccepted) {
    test::TestMachine machine(rig().dump());
    auto& rig = machine.rig();
    EXPECT_EQ(rig.setRotation(2, 45), 1001);
    EXPECT_EQ(rig.setRotation(99, 90), 1001);
    EXPECT_EQ(rig.setRotation(2, 270), 0);
    EXPECT_EQ(machine.windowServer().rotation(2), 270);
}

TEST(RigRotationTest, ABadRotationStatusStopsTheRigWithAMessage) {
    for (const auto& [member, value] : {std::pair<const char*, Json>{"rotationStatus", 1.5},
                                        {"rotationStatus", 5000000000LL},
                                        {"rotationDelay", "soon"},
                                        {"pendingRotation", 90}}) {
        auto doc = rig();
        doc["displays"][0][member] = value;
        try {
            sim::RigFile::parse(doc.dump(), "rig.json");
            ADD_FAILURE() << member << " accepted";
        } catch (const sim::RigError& error) {
            EXPECT_NE(std::string(error.what()).find(std::string("displays[0].") + member), std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace halvane::rotation_test
