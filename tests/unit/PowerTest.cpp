// Switching displays off and on: the switched-off store, the power engine and
// the on command, against small rigs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/Entry.h"
#include "core/ddc/DDCRegistry.h"
#include "core/displays/DisplayRegistry.h"
#include "core/power/OffDisplayStore.h"
#include "core/power/PowerEngine.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::power_test {
namespace {

using namespace std::chrono_literals;
using sim::Json;

// 2001-01-01 00:00:00 UTC, where stored dates count from.
const auto kReferenceDate = std::chrono::system_clock::time_point(std::chrono::seconds(978307200));

Json ddcMonitor() { return {{"vcp", {{"10", {50, 100}}, {"d6", {1, 5}}}}}; }

// A built-in panel at the origin and two external monitors with DDC.
Json desk() {
    return {{"system", {{"preferredLanguages", {"en"}}}},
            {"displays",
             {{{"id", 1}, {"builtin", true}, {"main", true}, {"screen", {{"name", "Panel"}}},
               {"bounds", {{"x", 0}, {"y", 0}, {"width", 1512}, {"height", 982}}}},
              {{"id", 2}, {"vendor", 10}, {"model", 20}, {"serial", 1}, {"screen", {{"name", "Office Left"}}},
               {"bounds", {{"x", 1512}, {"y", -400}, {"width", 1920}, {"height", 1080}}}},
              {{"id", 3}, {"vendor", 10}, {"model", 21}, {"serial", 2}, {"screen", {{"name", "Office Right"}}},
               {"bounds", {{"x", -2560}, {"y", 0}, {"width", 2560}, {"height", 1440}}}}}},
            {"monitors", {{{"location", "Internal"}}, ddcMonitor(), ddcMonitor()}}};
}

OffRecord record(std::string key, DisplayID id, bool keyWasShared = false, std::string name = "Office Left") {
    return {std::move(key), id, std::move(name), OffRecord::Reason::commandLine, 3, keyWasShared,
            kReferenceDate + 795000000s};
}

std::optional<std::string> storedText() {
    auto value = Defaults::shared().object(OffDisplayStore::defaultsKey);
    if (!value) return std::nullopt;
    auto* data = value->get<os::Bytes>();
    return data != nullptr ? std::optional(std::string(data->begin(), data->end())) : std::string("<not data>");
}

void storeText(const std::string& text) {
    Defaults::shared().set(OffDisplayStore::defaultsKey, os::Bytes(text.begin(), text.end()));
}

class PowerTest : public testing::Test {
protected:
    void SetUp() override { start(desk()); }
    void start(const Json& rig) {
        machine_.reset();
        test::resetUserState();
        PowerEngine::darkenedByDDC().clear();
        machine_ = std::make_unique<test::TestMachine>(rig.dump());
        DDCRegistry::shared().invalidate();
        L10n::setTransientOverride(Language::english);
    }
    DisplayInfo display(DisplayID id) {
        for (auto& d : DisplayRegistry::shared().onlineDisplays())
            if (d.id == id) return d;
        throw std::runtime_error("display " + std::to_string(id) + " is not online");
    }
    std::vector<DisplayID> online() {
        std::vector<DisplayID> ids;
        for (auto& d : DisplayRegistry::shared().onlineDisplays()) ids.push_back(d.id);
        return ids;
    }
    std::vector<std::string> traceContaining(std::string_view text) {
        std::vector<std::string> lines;
        for (auto& line : machine_->traceLines())
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    }
    std::unique_ptr<test::TestMachine> machine_;
};

// ---- The switched-off store ---------------------------------------------------

TEST_F(PowerTest, StoreWritesCompactJSONDataInFieldOrder) {
    EXPECT_EQ(record("builtin", 1).id(), "builtin#1");
    EXPECT_EQ(record("1552-1234-0", 4).id(), "1552-1234-0#4");
    auto r = record("1552-1234-0", 4);
    r.date += 500ms;
    OffDisplayStore::shared().add(r);
    EXPECT_EQ(storedText(),
              R"([{"key":"1552-1234-0","displayID":4,"name":"Office Left","reason":"commandLine","slot":3,)"
              R"("keyWasShared":false,"date":795000000.5}])");
    ASSERT_EQ(OffDisplayStore::shared().records().size(), 1u);
    EXPECT_EQ(OffDisplayStore::shared().records()[0], r);
}

TEST_F(PowerTest, StoreKeepsOneRecordPerDisplayIDAndDropsTheValueWhenEmpty) {
    auto& store = OffDisplayStore::shared();
    store.add(record("10-20-1", 4));
    store.add(record("10-21-2", 5));
    store.add(record("99-99-9", 4));  // the same display ID under another key replaces the first
    auto records = store.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id(), "10-21-2#5");
    EXPECT_EQ(records[1].id(), "99-99-9#4");
    store.remove(record("10-21-2", 5));
    store.remove(record("99-99-9", 4));
    EXPECT_FALSE(Defaults::shared().object(OffDisplayStore::defaultsKey));
    store.add(record("10-20-1", 4));
    store.removeAll();
    EXPECT_FALSE(Defaults::shared().object(OffDisplayStore::defaultsKey));
}

TEST_F(PowerTest, ReconcileDropsWhatCameBackByIDOrUnsharedKey) {
    auto& store = OffDisplayStore::shared();
    // Display 2 of the desk is 10-20-1, display 3 is 10-21-2.
    struct Case {
        OffRecord record;
        bool back;
    } cases[] = {
        {record("10-20-9", 2), true},        // same display ID
        {record("10-21-2", 7), true},        // its key, under a new ID
        {record("10-21-2", 8, true), false}, // a shared key proves nothing
        {record("77-1-1", 9), false},
    };
    for (const auto& c : cases) store.add(c.record);
    auto off = store.reconcile(DisplayRegistry::shared().onlineDisplays());
    std::vector<std::string> expected, kept;
    for (const auto& c : cases)
        if (!c.back) expected.push_back(c.record.id());
    for (const auto& r : off) kept.push_back(r.id());
    EXPECT_EQ(kept, expected);
    kept.clear();
    for (const auto& r : store.records()) kept.push_back(r.id());
    EXPECT_EQ(kept, expected);
}

TEST_F(PowerTest, UnreadableStoreReadsAsEmptyAndIsOverwrittenOnlyBySaving) {
    auto valid = OffDisplayStore::encode({record("10-20-1", 4)});
    std::string missingSlot = valid;
    missingSlot.erase(missingSlot.find(R"("slot":3,)"), 9);
    std::string twoRecords = valid.substr(0, valid.size() - 1) + "," + missingSlot.substr(1);
    auto replaced = [&](const std::string& from, const std::string& to) {
        auto text = valid;
        return text.replace(text.find(from), from.size(), to);
    };
    const std::string unreadable[] = {
        twoRecords,
        replaced(R"("commandLine")", R"("sleepy")"),
        replaced(R"("keyWasShared":false)", R"("keyWasShared":0)"),
        replaced(R"("displayID":4)", R"("displayID":-4)"),
        replaced(R"("displayID":4)", R"("displayID":4.5)"),
        replaced(R"("displayID":4)", R"("displayID":4294967296)"),
        replaced(R"("date":795000000.0)", R"("date":"yesterday")"),
        R"({"key":"10-20-1"})",
        "[1, 2]",
        "not json",
    };
    for (const auto& text : unreadable) {
        ASSERT_FALSE(OffDisplayStore::decode(text)) << text;
        storeText(text);
        EXPECT_TRUE(OffDisplayStore::shared().records().empty()) << text;
        EXPECT_TRUE(OffDisplayStore::shared().reconcile(DisplayRegistry::shared().onlineDisplays()).empty()) << text;
        EXPECT_EQ(storedText(), text) << "reading must not rewrite it";
    }
    ASSERT_NE(valid.find(R"("date":795000000.0)"), std::string::npos) << valid;
    // A string in place of data reads as no records too.
    Defaults::shared().set(OffDisplayStore::defaultsKey, valid);
    EXPECT_TRUE(OffDisplayStore::shared().records().empty());
    storeText(twoRecords);
    OffDisplayStore::shared().add(record("10-21-2", 5));
    EXPECT_EQ(storedText(), OffDisplayStore::encode({record("10-21-2", 5)}));
}

// ---- The power engine ------------------------------------------------------------

TEST_F(PowerTest, AssessRemainingIgnoresMirrors) {
    struct Case {
        std::vector<RemainingDisplay> displays;
        Remaining expected;
    } cases[] = {
        {{}, {Remaining::Case::none, ""}},
        {{{true, false, "Mirror"}}, {Remaining::Case::none, ""}},
        {{{false, true, "Dark A"}, {false, true, "Dark B"}}, {Remaining::Case::onlyDark, "Dark A"}},
        {{{true, false, "Mirror"}, {false, true, "Dark"}}, {Remaining::Case::onlyDark, "Dark"}},
        {{{false, true, "Dark"}, {false, false, "Lit"}}, {Remaining::Case::lit, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(PowerEngine::assessRemaining(c.displays), c.expected);
}

TEST_F(PowerTest, DetachingTakesTheDisplayOfflineInOneTransaction) {
    auto result = PowerEngine::setEnabled(false, display(2));
    EXPECT_EQ(result, DisconnectResult::ok());
    EXPECT_EQ(result.message(), "Disconnected");
    EXPECT_EQ(online(), (std::vector<DisplayID>{1, 3}));
    EXPECT_EQ(machine_->traceLines(),
              (std::vector<std::string>{R"(config #1 {"display":2,"enabled":false,"kind":"enabled"})",
                                        "config #1 complete option=2 -> 0"}));
    EXPECT_EQ(machine_->logEntries().back(), "INFO soft disconnect Office Left → ok");
    // Attaching brings it back.
    EXPECT_TRUE(PowerEngine::wakeDisplay(display(3), SleepMethod::softDisconnect));
    EXPECT_EQ(PowerEngine::setEnabled(true, DisplayID{2}), DisconnectResult::ok());
    EXPECT_EQ(online(), (std::vector<DisplayID>{1, 2, 3}));
}

TEST_F(PowerTest, DetachRefusesToLeaveNoPicture) {
    PowerEngine::setEnabled(false, display(3));
    PowerEngine::setEnabled(false, display(2));
    machine_->clearLog();
    auto result = PowerEngine::setEnabled(false, display(1));
    EXPECT_EQ(result, DisconnectResult::refusedLastDisplay());
    EXPECT_EQ(result.message(), "This is the only display in use — disconnecting it would leave no picture");
    auto outcome = PowerEngine::sleepDisplay(display(1));
    EXPECT_EQ(outcome.kind, SleepOutcome::Case::refusedLastDisplay);
    EXPECT_EQ(outcome.message(), "This is the only display in use — turning it off would leave no picture");
    for (const auto& entry : machine_->logEntries())
        EXPECT_EQ(entry.find("soft"), std::string::npos) << "refusals are not logged: " << entry;

    // The only other display mirrors this one: mirrors do not count.
    auto rig = desk();
    rig["displays"].erase(2);
    rig["displays"][1]["mirrorOf"] = 1;
    start(rig);
    EXPECT_EQ(PowerEngine::setEnabled(false, display(1)), DisconnectResult::refusedLastDisplay());
    EXPECT_TRUE(traceContaining("config").empty());
}

TEST_F(PowerTest, DarkenedByDDCRefusesOnceThenLetsTheDetachThrough) {
    auto rig = desk();
    rig["displays"].erase(2);
    start(rig);
    ASSERT_TRUE(PowerEngine::setDDCPower(PowerMode::off, display(2)));
    EXPECT_EQ(traceContaining("set 0xd6"), std::vector<std::string>{"monitor link=1 set 0xd6 = 5"});
    auto refused = PowerEngine::sleepDisplay(display(1));
    EXPECT_EQ(refused.kind, SleepOutcome::Case::refusedNoLitDisplay);
    EXPECT_EQ(refused.darkName, "Office Left");
    EXPECT_EQ(refused.message(), "Office Left's backlight was cut over DDC, so turning this display off would leave "
                                 "nothing lit. Wake it with the mouse or a key, then try again.");
    EXPECT_TRUE(PowerEngine::darkenedByDDC().empty());
    EXPECT_EQ(online(), (std::vector<DisplayID>{1, 2}));
    auto second = PowerEngine::sleepDisplay(display(1));
    EXPECT_EQ(second.kind, SleepOutcome::Case::slept);
    EXPECT_EQ(second.message(), "Display turned off");
    EXPECT_EQ(online(), (std::vector<DisplayID>{2}));
}

TEST_F(PowerTest, DDCPowerModesWriteTheirValues) {
    auto left = display(2);
    ASSERT_TRUE(PowerEngine::setDDCPower(PowerMode::standby, left));
    EXPECT_TRUE(PowerEngine::darkenedByDDC().contains("10-20-1"));
    ASSERT_TRUE(PowerEngine::setDDCPower(PowerMode::on, left));
    EXPECT_FALSE(PowerEngine::darkenedByDDC().contains("10-20-1"));
    EXPECT_EQ(traceContaining("set 0xd6"),
              (std::vector<std::string>{"monitor link=1 set 0xd6 = 4", "monitor link=1 set 0xd6 = 1"}));
    EXPECT_FALSE(PowerEngine::setDDCPower(PowerMode::off, display(1)));  // no DDC for the panel
    EXPECT_EQ(PowerModes::fromRawValue(5), PowerMode::off);
    EXPECT_FALSE(PowerModes::fromRawValue(2));
    EXPECT_EQ(SleepMethods::fromRawValue("softDisconnect"), SleepMethod::softDisconnect);
    EXPECT_FALSE(SleepMethods::fromRawValue("Ddc"));
}

TEST_F(PowerTest, EnableAndCommitFailuresCarryTheWindowServersCode) {
    auto rig = desk();
    rig["displays"][1]["enableError"] = 1004;
    start(rig);
    auto result = PowerEngine::setEnabled(false, display(2));
    EXPECT_EQ(result, DisconnectResult::failed(1004));
    EXPECT_EQ(result.message(), "Disconnect failed (CGError 1004)");
    EXPECT_EQ(machine_->traceLines(),
              (std::vector<std::string>{"config #1 enabled display=2 refused", "config #1 cancel"}));
    EXPECT_EQ(machine_->logEntries().back(), "INFO soft disconnect Office Left → failed(1004)");
    EXPECT_EQ(PowerEngine::sleepDisplay(display(2)).message(), "Could not turn the display off");

    rig = desk();
    rig["system"]["commitError"] = 1010;
    start(rig);
    EXPECT_EQ(PowerEngine::setEnabled(false, display(2)), DisconnectResult::failed(1010));
    EXPECT_EQ(online(), (std::vector<DisplayID>{1, 2, 3}));
}

TEST_F(PowerTest, WaitUntilOnlinePollsEveryQuarterSecond) {
    // Nothing comes back: twelve looks, 0.25 s apart, then it gives up at 3 s.
    EXPECT_FALSE(PowerEngine::waitUntilOnline(record("77-1-1", 9), 3));
    EXPECT_EQ(machine_->virtualClock().slept(), 3s);

    // A display that the rig brings back one second after it is attached.
    auto rig = desk();
    rig["displays"][1]["reattachDelay"] = 1;
    start(rig);
    PowerEngine::setEnabled(false, display(2));
    auto r = record("10-20-1", 2);
    EXPECT_TRUE(PowerEngine::turnBackOn(r, 3));
    EXPECT_EQ(machine_->virtualClock().slept(), 1s);
    EXPECT_EQ(online(), (std::vector<DisplayID>{1, 2, 3}));
}

TEST_F(PowerTest, AReattachedDisplayUnderANewIDIsFoundByItsUnsharedKey) {
    auto rig = desk();
    rig["displays"][1]["reattachAs"] = 12;
    start(rig);
    PowerEngine::setEnabled(false, display(2));
    EXPECT_FALSE(PowerEngine::turnBackOn(record("10-20-1", 2, true), 3)) << "a shared key needs the same ID";
    EXPECT_EQ(online(), (std::vector<DisplayID>{1, 12, 3}));
    EXPECT_TRUE(PowerEngine::waitUntilOnline(record("10-20-1", 2, false), 3));
}

TEST_F(PowerTest, EnableEveryInactiveTriesEachIDUpToTheLimit) {
    auto rig = desk();
    rig["displays"][2]["online"] = false;
    start(rig);
    EXPECT_EQ(PowerEngine::enableEveryInactive(64), 1u);
    // IDs 3 to 64: one transaction each; only display 3 exists to accept.
    EXPECT_EQ(traceContaining("cancel").size(), 61u);
    EXPECT_EQ(traceContaining("complete"), std::vector<std::string>{"config #1 complete option=2 -> 0"});
    EXPECT_EQ(machine_->traceLines().back(), "config #62 cancel");
    EXPECT_EQ(online(), (std::vector<DisplayID>{1, 2, 3}));
}

TEST_F(PowerTest, SetAsMainMovesEveryOrigin) {
    ASSERT_TRUE(PowerEngine::setAsMain(display(1)));  // already at the origin: nothing moves
    EXPECT_EQ(traceContaining(R"("kind":"origin")"),
              (std::vector<std::string>{R"(config #1 {"display":1,"kind":"origin","x":0,"y":0})",
                                        R"(config #1 {"display":2,"kind":"origin","x":1512,"y":-400})",
                                        R"(config #1 {"display":3,"kind":"origin","x":-2560,"y":0})"}));
    ASSERT_TRUE(PowerEngine::setAsMain(display(2)));
    EXPECT_EQ(display(1).bounds, (os::Rect{-1512, 400, 1512, 982}));
    EXPECT_EQ(display(2).bounds, (os::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(display(3).bounds, (os::Rect{-4072, 400, 2560, 1440}));
    EXPECT_TRUE(display(2).isMain);
    EXPECT_FALSE(display(1).isMain);
    EXPECT_EQ(machine_->windowServer().mainDisplayID(), 2u);

    auto rig = desk();
    rig["displays"][2]["failStage"] = true;
    start(rig);
    EXPECT_FALSE(PowerEngine::setAsMain(display(2)));
    EXPECT_EQ(machine_->traceLines().back(), "config #1 cancel");
    EXPECT_TRUE(display(1).isMain);
}

TEST_F(PowerTest, SetMirrorStartsAndStopsMirroring) {
    ASSERT_TRUE(PowerEngine::setMirror(display(3), DisplayID{1}));
    EXPECT_EQ(display(3).mirrorSource, 1u);
    ASSERT_TRUE(PowerEngine::setMirror(display(3), std::nullopt));
    EXPECT_EQ(display(3).mirrorSource, 0u);
    EXPECT_FALSE(PowerEngine::setMirror(display(3), DisplayID{40}));
    EXPECT_EQ(machine_->traceLines().back(), "config #3 cancel");
}

TEST_F(PowerTest, SleepAllDisplaysStartsTheToolAndTheDisplaysSleep) {
    EXPECT_FALSE(PowerEngine::displaysAreAsleep());
    EXPECT_EQ(PowerEngine::sleepAllDisplays(), std::nullopt);
    EXPECT_EQ(machine_->traceLines(), std::vector<std::string>{R"(launch /usr/bin/pmset "displaysleepnow")"});
    EXPECT_TRUE(PowerEngine::displaysAreAsleep());
    EXPECT_EQ(machine_->windowServer().activeDisplayList(32), std::vector<os::DisplayID>{});
    // Attaching a display wakes it.
    EXPECT_EQ(PowerEngine::enableEveryInactive(3), 3u);
    EXPECT_FALSE(PowerEngine::displaysAreAsleep());
}

// ---- The on command, on the virtual clock ---------------------------------------

struct Outcome {
    int status;
    std::string out;
};

Outcome runCommand(std::vector<std::string> words) {
    testing::internal::CaptureStdout();
    int status = cli::run(std::move(words));
    return {status, testing::internal::GetCapturedStdout()};
}

TEST_F(PowerTest, OnCountsWhatCameBackAndKeepsTheRest) {
    auto rig = desk();
    rig["displays"].push_back({{"id", 4}, {"vendor", 10}, {"model", 22}, {"serial", 3}, {"screen", {{"name", "Spare"}}}});
    start(rig);
    for (DisplayID id : {2, 3, 4}) PowerEngine::setEnabled(false, display(id));
    auto& store = OffDisplayStore::shared();
    store.add(record("10-20-1", 2));
    store.add(record("77-7-7", 40, false, "Gone"));  // a display the machine no longer has
    store.add(record("10-21-2", 3, false, "Office Right"));
    Defaults::shared().set("cliSleepStates", "old");

    auto outcome = runCommand({"on"});
    EXPECT_EQ(outcome.out, "Turned 2 of 3 display(s) back on\n");
    EXPECT_EQ(outcome.status, 1);
    ASSERT_EQ(store.records().size(), 1u);
    EXPECT_EQ(store.records()[0].name, "Gone");
    EXPECT_EQ(machine_->virtualClock().slept(), 3s) << "one record waited out its three seconds";
    EXPECT_TRUE(Defaults::shared().object("cliSleepStates")) << "kept after a failure";
    EXPECT_EQ(online(), (std::vector<DisplayID>{1, 2, 3}));

    // By name, while the screens sleep.
    EXPECT_EQ(PowerEngine::sleepAllDisplays(), std::nullopt);
    outcome = runCommand({"connect", "gone"});
    EXPECT_EQ(outcome.out, "Gone did not come back: the screens are asleep. Wake them and try again.\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(store.records().size(), 1u);
}

}  // namespace
}  // namespace halvane::power_test
