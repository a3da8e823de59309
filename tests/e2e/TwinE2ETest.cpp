// Two units of one monitor model on the rig: every stored thing (names,
// remembered settings, presets, switched-off records) stays with its own unit,
// through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "os/PropertyListFile.h"
#include "support/Cli.h"

namespace halvane::test::twin_e2e {
namespace {

using nlohmann::json;

constexpr const char* kOrrinKey = "15950-10023-16843009";

// The default desk with a second Orrin beside the first, on another port.
json twinDesk() {
    auto rig = defaultRig();
    auto& displays = rig["displays"];
    json twin = displays[1];
    twin["id"] = 5;
    twin["unit"] = 4;
    twin["bounds"]["x"] = twin["bounds"]["x"].get<double>() + 4000;
    twin["framebuffer"]["path"] = "IOService:/rig/display-engine/dispext3/IOMobileFramebufferShim";
    displays[1]["connector"] = "DP-1";
    twin["connector"] = "DP-2";
    displays.push_back(twin);
    return rig;
}

class TwinE2E : public testing::Test {
protected:
    CliHome home_{twinDesk()};

    test::Run run(std::vector<std::string> args) const {
        args.insert(args.end(), {"--lang", "en"});
        return home_.run(args);
    }
    json stored(const std::string& key) const {
        auto decoded = os::decodePropertyList(home_.readFile("Library/Preferences/com.tarnwick.halvane.settings.plist"));
        auto* suite = decoded ? decoded->get<os::PropertyDictionary>() : nullptr;
        if (suite == nullptr || !suite->contains(key)) return nullptr;
        if (const auto* bytes = suite->at(key).get<os::Bytes>()) return json::parse(*bytes, nullptr, false);
        if (const auto* dict = suite->at(key).get<os::PropertyDictionary>()) {
            json names = json::object();
            for (const auto& [name, value] : *dict)
                if (const auto* text = value.get<std::string>()) names[name] = *text;
            return names;
        }
        return nullptr;
    }
    json display(unsigned id) const {
        auto rig = home_.rig();
        for (const auto& d : rig["displays"])
            if (d["id"] == id) return d;
        return nullptr;
    }
};

TEST_F(TwinE2E, ListShowsWhatTellsTwinsApartAndTheirKeys) {
    auto list = run({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("[2] Orrin Studio 27 4K  (External/DP-1)\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("[5] Orrin Studio 27 4K  (External/DP-2)\n"), std::string::npos) << list.out;
    // Displays of a kind of their own are listed as before.
    EXPECT_NE(list.out.find("[3] Kestrel QHD 27  (External)\n"), std::string::npos) << list.out;
    auto listed = json::parse(run({"list", "--json"}).out);
    std::vector<std::string> keys;
    for (const auto& d : listed["displays"]) keys.push_back(d["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"builtin", std::string(kOrrinKey) + "@DP-1", "11892-9270-0",
                                              "19780-4660-7007", std::string(kOrrinKey) + "@DP-2"}));
    EXPECT_EQ(listed["displays"][4]["twin"], "DP-2");
    EXPECT_EQ(listed["displays"][4]["connector"], "DP-2");
    EXPECT_FALSE(listed["displays"][2].contains("twin"));
    auto details = run({"details", "5"});
    EXPECT_NE(details.out.find("Persistent key      15950-10023-16843009@DP-2\n"), std::string::npos) << details.out;
    EXPECT_NE(details.out.find("Connector           DP-2\n"), std::string::npos) << details.out;
}

TEST_F(TwinE2E, NamesRememberedSettingsPresetsAndOffRecordsStayWithTheirUnit) {
    EXPECT_EQ(run({"name", "2", "Left twin"}).status, 0);
    auto list = run({"list"}).out;
    EXPECT_NE(list.find("[2] Left twin"), std::string::npos) << list;
    EXPECT_NE(list.find("[5] Orrin Studio 27 4K"), std::string::npos) << list;
    EXPECT_EQ(stored("displayNameOverrides"), (json{{std::string(kOrrinKey) + "@DP-1", "Left twin"}}));

    EXPECT_EQ(run({"remember", "on"}).out, "Enabled, and recorded the current settings of 5 display(s)\n");
    auto records = stored("displayPreferences");
    EXPECT_TRUE(records.contains(std::string(kOrrinKey) + "@DP-1")) << records;
    EXPECT_TRUE(records.contains(std::string(kOrrinKey) + "@DP-2")) << records;
    EXPECT_FALSE(records.contains(kOrrinKey)) << records;

    // A preset holds each twin; applying it moves each back to its own place.
    ASSERT_EQ(run({"preset", "save", "Twins"}).status, 0);
    auto presets = stored("presets");
    ASSERT_EQ(presets.size(), 1u) << presets;
    std::vector<std::string> saved;
    for (const auto& snapshot : presets[0]["displays"]) saved.push_back(snapshot["persistentKey"]);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), std::string(kOrrinKey) + "@DP-1"), 1) << presets;
    EXPECT_EQ(std::count(saved.begin(), saved.end(), std::string(kOrrinKey) + "@DP-2"), 1) << presets;
    auto leftPlace = display(2)["bounds"], rightPlace = display(5)["bounds"];
    ASSERT_EQ(run({"arrange", "5", "left"}).status, 0);
    ASSERT_NE(display(5)["bounds"], rightPlace);
    ASSERT_EQ(run({"preset", "apply", "Twins"}).status, 0);
    EXPECT_EQ(display(2)["bounds"], leftPlace);
    EXPECT_EQ(display(5)["bounds"], rightPlace);

    // Switched off and back on: the record names the twin that went.
    auto off = run({"off", "5"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    auto offRecords = stored("offDisplays");
    ASSERT_EQ(offRecords.size(), 1u) << offRecords;
    EXPECT_EQ(offRecords[0]["key"], std::string(kOrrinKey) + "@DP-2");
    EXPECT_EQ(offRecords[0]["keyWasShared"], false);
    EXPECT_EQ(display(2).value("online", true), true);
    EXPECT_EQ(display(5).value("online", true), false);
    // The twin left on keeps its own key, and so its name, while the other is off.
    EXPECT_NE(run({"list"}).out.find("[2] Left twin  (External/DP-1)\n"), std::string::npos) << run({"list"}).out;
    EXPECT_EQ(json::parse(run({"list", "--json"}).out)["displays"][1]["key"], std::string(kOrrinKey) + "@DP-1");
    EXPECT_EQ(run({"on"}).out, "Turned 1 of 1 display(s) back on\n");
    EXPECT_EQ(display(5).value("online", true), true);
}

TEST_F(TwinE2E, WhatWasStoredUnderTheSharedKeyGoesToNoTwinAndBackToAUnitAlone) {
    // A suite written when both units shared one key.
    auto suitePath = home_.home() / "Library/Preferences/com.tarnwick.halvane.settings.plist";
    std::filesystem::create_directories(suitePath.parent_path());
    os::PropertyDictionary suite = {{"displayNameOverrides", os::PropertyDictionary{{kOrrinKey, "Desk"}}}};
    std::ofstream(suitePath) << os::encodePropertyList(os::PropertyValue(suite));
    auto list = run({"list"}).out;
    EXPECT_EQ(list.find("Desk"), std::string::npos) << list;
    // With one unit alone, the key is the one it always had, and so is its name.
    auto single = twinDesk();
    single["displays"].erase(4);
    home_.writeRig(single);
    list = run({"list"}).out;
    EXPECT_NE(list.find("[2] Desk  (External)\n"), std::string::npos) << list;
}

}  // namespace
}  // namespace halvane::test::twin_e2e
