// power, off/disconnect, on/connect, main and sleep through the real binary.
#include <gtest/gtest.h>

#include <algorithm>

#include "os/PropertyListFile.h"
#include "support/Cli.h"

namespace halvane::test::power_e2e {
namespace {

using nlohmann::json;

// The default rig's laptop panel and two monitors, without its AirPlay display.
json deskRig() {
    auto rig = defaultRig();
    auto& displays = rig["displays"];
    displays.erase(std::remove_if(displays.begin(), displays.end(),
                                  [](const json& d) { return d.contains("coreDisplay") && d["coreDisplay"].value("kCGDisplayIsAirPlay", false); }),
                   displays.end());
    return rig;
}

class PowerE2E : public testing::Test {
protected:
    test::Run run(std::vector<std::string> args) const {
        args.insert(args.end(), {"--lang", "en"});
        return home_->run(args);
    }
    void useRig(const json& rig) { home_ = std::make_unique<CliHome>(rig); }
    // The switched-off records, as the suite holds them; null when there is no value.
    json offDisplays() const {
        auto suite = os::decodePropertyList(home_->readFile("Library/Preferences/com.tarnwick.halvane.settings.plist"));
        auto* dict = suite ? suite->get<os::PropertyDictionary>() : nullptr;
        if (dict == nullptr || !dict->contains("offDisplays")) return nullptr;
        auto* data = dict->find("offDisplays")->second.get<os::Bytes>();
        return data != nullptr ? json::parse(std::string(data->begin(), data->end())) : json("not data");
    }
    std::vector<unsigned> online() const {
        std::vector<unsigned> ids;
        auto rig = home_->rig();
        for (const auto& d : rig["displays"])
            if (d.value("online", true)) ids.push_back(d["id"]);
        return ids;
    }
    std::unique_ptr<CliHome> home_ = std::make_unique<CliHome>(deskRig());
};

TEST_F(PowerE2E, OffRemembersTheDisplayAndOnBringsItBack) {
    for (const char* off : {"off", "disconnect"}) {
        auto result = run({off, "Orrin"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Display turned off\n");
        EXPECT_EQ(online(), (std::vector<unsigned>{1, 3}));
        auto records = offDisplays();
        ASSERT_EQ(records.size(), 1u) << records;
        auto record = records[0];
        EXPECT_EQ(record["key"], "15950-10023-16843009");
        EXPECT_EQ(record["displayID"], 2);
        EXPECT_EQ(record["name"], "Orrin Studio 27 4K");
        EXPECT_EQ(record["reason"], "commandLine");
        EXPECT_EQ(record["slot"], 3);
        EXPECT_EQ(record["keyWasShared"], false);
        EXPECT_TRUE(record["date"].is_number_float());

        result = run({off == std::string("off") ? "on" : "connect"});
        EXPECT_EQ(result.out, "Turned 1 of 1 display(s) back on\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(online(), (std::vector<unsigned>{1, 2, 3}));
        EXPECT_TRUE(offDisplays().is_null());
    }
    auto zh = home_->run({"off", "3", "--lang", "zh"});
    EXPECT_EQ(zh.out, "已关闭这块屏\n");
    // Two identical monitors without serial numbers: each is told apart by its
    // unit, so the record names the one switched off.
    auto rig = deskRig();
    for (auto* d : {&rig["displays"][1], &rig["displays"][2]}) (*d)["vendor"] = 7, (*d)["model"] = 8, (*d)["serial"] = 0;
    useRig(rig);
    ASSERT_EQ(run({"off", "3"}).status, 0);
    EXPECT_EQ(offDisplays()[0]["key"], "7-8-0@unit" + std::to_string(rig["displays"][2].value("unit", 0)));
    EXPECT_EQ(offDisplays()[0]["keyWasShared"], false);
}

TEST_F(PowerE2E, OffRefusesTheOnlyDisplayAndReportsWhatItCannotDo) {
    auto rig = deskRig();
    rig["displays"] = json::array({rig["displays"][0]});
    useRig(rig);
    auto result = run({"off", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "This is the only display in use — turning it off would leave no picture\n");
    EXPECT_TRUE(offDisplays().is_null());

    rig = deskRig();
    rig["system"]["withheldEntryPoints"] = {"CGSConfigureDisplayEnabled"};
    useRig(rig);
    for (const char* off : {"off", "disconnect"}) {
        result = run({off, "2"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Could not turn the display off\n");
        EXPECT_TRUE(offDisplays().is_null());
    }
    result = run({"on"});
    EXPECT_EQ(result.out, "No display is switched off\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(PowerE2E, OnWithNothingOnRecordAsksInactiveIDs) {
    auto result = run({"on"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "No display is switched off\n");

    auto rig = deskRig();
    rig["displays"][1]["online"] = false;
    rig["displays"][2]["online"] = false;
    useRig(rig);
    result = run({"connect"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Nothing on record — asked 2 inactive display ID(s) to come back\n");
    EXPECT_EQ(online(), (std::vector<unsigned>{1, 2, 3}));
    rig["displays"][2]["online"] = true;
    useRig(rig);
    EXPECT_EQ(home_->run({"on", "--lang", "zh"}).out, "没有记录可查，已尝试重新点亮 1 个不在桌面上的显示器编号\n");
}

TEST_F(PowerE2E, OnMatchesARecordByIDOrName) {
    auto rig = deskRig();
    rig["displays"][1]["id"] = 4;
    rig["displays"][1]["screen"]["name"] = "Office Left";
    useRig(rig);
    ASSERT_EQ(run({"off", "4"}).out, "Display turned off\n");
    ASSERT_EQ(run({"off", "3"}).out, "Display turned off\n");

    auto result = run({"on", "nothing"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "No switched-off display matches. `halvanectl on` with no argument turns them all back on.\n");
    // By part of the name, regardless of case, then by display ID.
    result = run({"on", "OFFICE"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Turned Office Left back on\n");
    EXPECT_EQ(online(), (std::vector<unsigned>{1, 4}));
    ASSERT_EQ(run({"off", "4"}).status, 0);
    result = run({"connect", "4"});
    EXPECT_EQ(result.out, "Turned Office Left back on\n");
    ASSERT_EQ(offDisplays().size(), 1u);
    EXPECT_EQ(offDisplays()[0]["displayID"], 3);
}

TEST_F(PowerE2E, ADisplayBackUnderItsKeyIsDroppedWithoutATry) {
    ASSERT_EQ(run({"off", "2"}).status, 0);
    // The monitor came back by itself, under a new display ID.
    auto rig = home_->rig();
    rig["displays"][1]["online"] = true;
    rig["displays"][1]["id"] = 12;
    home_->writeRig(rig);
    auto traced = home_->trace().size();
    auto result = run({"on"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "No display is switched off\n");
    EXPECT_TRUE(offDisplays().is_null());
    auto trace = home_->trace();
    EXPECT_TRUE(std::none_of(trace.begin() + static_cast<long>(traced), trace.end(),
                             [](const std::string& line) { return line.find("\"display\":2") != std::string::npos; }));
}

TEST_F(PowerE2E, PowerSendsTheDDCPowerMode) {
    auto result = run({"power", "2", "dim"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Usage: halvanectl power <disp> on|off|standby\n");
    EXPECT_EQ(home_->run({"power", "2", "--lang", "zh"}).out, "用法: halvanectl power <屏> on|off|standby\n");
    result = run({"power", "1", "off"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Failed (needs an external display with DDC)\n");
    result = run({"power", "Kestrel", "standby"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "DDC power command sent\n");
    auto trace = home_->trace();
    EXPECT_NE(std::find(trace.begin(), trace.end(), "monitor link=2 set 0xd6 = 4"), trace.end());
}

TEST_F(PowerE2E, MainMovesTheDesktopOrigin) {
    auto result = run({"main", "3"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Kestrel QHD 27 is now the main display\n");
    auto displays = home_->rig()["displays"];
    EXPECT_EQ(displays[2]["bounds"]["x"], 0);
    EXPECT_EQ(displays[0]["bounds"]["x"], 2560);
    EXPECT_EQ(displays[2]["main"], true);
    EXPECT_EQ(displays[0]["main"], false);
    EXPECT_EQ(run({"list"}).lines()[6], "[3] Kestrel QHD 27  (External/main)");

    auto rig = deskRig();
    rig["system"]["commitError"] = 1001;
    useRig(rig);
    result = run({"main", "2"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Failed\n");
}

TEST_F(PowerE2E, SleepStartsThePowerToolStandIn) {
    auto result = run({"sleep"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Displays put to sleep\n");
    EXPECT_EQ(home_->trace(), std::vector<std::string>{R"(launch /usr/bin/pmset "displaysleepnow")"});
    auto rig = home_->rig();
    for (const auto& d : rig["displays"]) EXPECT_EQ(d["asleep"], true);
    EXPECT_EQ(home_->run({"sleep", "--lang", "zh"}).out, "已让显示器休眠\n");
}

}  // namespace
}  // namespace halvane::test::power_e2e
