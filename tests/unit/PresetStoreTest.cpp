// Presets: the stored form, what reads as no presets, capture under an existing
// name, and applying to whatever displays are online.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/Commands.h"
#include "core/displays/DisplayRegistry.h"
#include "core/memory/PresetStore.h"
#include "core/picture/ColorEngine.h"
#include "core/services/Defaults.h"
#include "support/TestRig.h"

namespace halvane::preset_store_test {
namespace {

using Json = nlohmann::json;

double referenceSeconds(test::VirtualClock& clock) {
    return std::chrono::duration<double>(clock.now() - std::chrono::sys_days(std::chrono::year(2001) / 1 / 1)).count();
}

std::optional<std::string> storedText() {
    auto value = Defaults::shared().object(PresetStore::kPresetsKey);
    if (!value || !value->get<os::Bytes>()) return std::nullopt;
    const auto& bytes = *value->get<os::Bytes>();
    return std::string(bytes.begin(), bytes.end());
}

void storeText(const std::string& text) {
    Defaults::shared().set(PresetStore::kPresetsKey, os::Bytes(text.begin(), text.end()));
}

std::vector<std::string> names(const std::vector<Preset>& presets) {
    std::vector<std::string> out;
    for (const auto& p : presets) out.push_back(p.name);
    return out;
}

DisplaySnapshot snap(const std::string& key, const std::string& name) {
    DisplaySnapshot s;
    s.persistentKey = key;
    s.displayName = name;
    return s;
}

Json mode(int n, int w, int h) { return {{"n", n}, {"w", w}, {"h", h}, {"hz", 60}, {"flags", "0x7"}}; }

// Two monitors without DDC or audio: brightness is dimmed in software.
Json twoDisplayRig(const std::string& profileURL = "file:///P/Gone.icc") {
    return {{"system", {{"preferredLanguages", {"en-US"}}}},
            {"displays",
             {{{"id", 5},
               {"main", true},
               {"vendor", 1},
               {"model", 2},
               {"serial", 3},
               {"bounds", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
               {"modes", {mode(1, 1920, 1080), mode(2, 1280, 720)}},
               {"currentMode", 1},
               {"colorSync", {{"defaultProfileID", "1"}, {"factoryProfiles", {{"1", profileURL}}}}}},
              {{"id", 6},
               {"vendor", 4},
               {"model", 5},
               {"serial", 6},
               {"bounds", {{"x", 1920}, {"y", -200}, {"width", 1280}, {"height", 1024}}},
               {"modes", {mode(1, 1280, 1024)}},
               {"currentMode", -1}}}}};
}

class PresetStoreTest : public testing::Test {
protected:
    void SetUp() override { test::resetUserState(); }
    test::TestMachine machine_{twoDisplayRig().dump()};
    PresetStore& store_ = PresetStore::shared();
};

TEST_F(PresetStoreTest, CapturesTheOnlineDisplaysAsCompactJSON) {
    machine_.virtualClock().advance(std::chrono::milliseconds(250));
    double taken = referenceSeconds(machine_.virtualClock());
    auto preset = *store_.capture("Desk");

    EXPECT_TRUE(std::regex_match(preset.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << preset.id;
    EXPECT_NE(PresetStore::newIdentifier(), PresetStore::newIdentifier());
    auto text = storedText();
    ASSERT_TRUE(text);
    auto json = Json::parse(*text);
    EXPECT_EQ(*text, json.dump());  // compact
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["id"], preset.id);
    EXPECT_NEAR(json[0]["createdAt"].get<double>(), taken, 1e-6);
    // Absent values are left out: no contrast or volume without DDC or audio,
    // no mode on a display without one, no profile without a ColorSync device.
    EXPECT_EQ(json[0]["displays"], Json::parse(R"([
        {"persistentKey": "1-2-3", "displayName": ")" + preset.displays[0].displayName + R"(",
         "brightness": 1.0, "warmth": 0.0, "modeID": "cgs:1", "rotation": 0,
         "colorProfilePath": "/P/Gone.icc", "originX": 0.0, "originY": 0.0},
        {"persistentKey": "4-5-6", "displayName": ")" + preset.displays[1].displayName + R"(",
         "brightness": 1.0, "warmth": 0.0, "rotation": 0, "originX": 1920.0, "originY": -200.0}])"));
    EXPECT_TRUE(json[0]["displays"][0]["rotation"].is_number_integer());
    // And it reads back as it was made.
    EXPECT_EQ(store_.presets(), std::vector<Preset>{preset});
}

TEST_F(PresetStoreTest, DecodingRules) {
    const std::string id = "\"id\":\"0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D\"";
    const std::string snapJson = R"({"persistentKey":"k","displayName":"n"})";
    struct Case {
        std::string text;
        std::optional<std::size_t> count;  // nothing: the whole list is unreadable
    } cases[] = {
        {"[]", 0},
        {"[{" + id + R"(,"name":"a","displays":[)" + snapJson + R"(],"createdAt":1,"extra":[1]}])", 1},
        // null optional members are absent; whole numbers with a fraction read as integers
        {"[{" + id + R"(,"name":"a","displays":[{"persistentKey":"k","displayName":"n","brightness":null,"rotation":90.0}],"createdAt":1}])", 1},
        {"[{" + id + R"(,"name":"a","displays":[],"createdAt":1}])", 1},
        // a lower-case identifier is still a UUID
        {R"([{"id":"0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d","name":"a","displays":[],"createdAt":1}])", 1},
        // origins far beyond the 64-bit range are still numbers
        {"[{" + id + R"(,"name":"a","displays":[{"persistentKey":"k","displayName":"n","originX":1e300,"originY":-99999999999999999999999}],"createdAt":1}])", 1},
        // a required member missing or of the wrong kind voids everything
        {"[{" + id + R"(,"name":"a","displays":[],"createdAt":1},{"name":"b","displays":[],"createdAt":1}])", std::nullopt},
        {"[{" + id + R"(,"name":"a","displays":[]}])", std::nullopt},
        {"[{" + id + R"(,"name":7,"displays":[],"createdAt":1}])", std::nullopt},
        {"[{" + id + R"(,"name":"a","displays":{},"createdAt":1}])", std::nullopt},
        {"[{" + id + R"(,"name":"a","displays":[{"displayName":"n"}],"createdAt":1}])", std::nullopt},
        {"[{" + id + R"(,"name":"a","displays":[],"createdAt":"today"}])", std::nullopt},
        {R"([{"id":"not-a-uuid","name":"a","displays":[],"createdAt":1}])", std::nullopt},
        {R"([{"id":"0A1B2C3D04E5F-4A6B-8C7D-0E1F2A3B4C5D","name":"a","displays":[],"createdAt":1}])", std::nullopt},
        // an optional member of the wrong kind too
        {"[{" + id + R"(,"name":"a","displays":[{"persistentKey":"k","displayName":"n","brightness":"high"}],"createdAt":1}])", std::nullopt},
        {"[{" + id + R"(,"name":"a","displays":[{"persistentKey":"k","displayName":"n","rotation":90.5}],"createdAt":1}])", std::nullopt},
        {"[{" + id + R"(,"name":"a","displays":[{"persistentKey":"k","displayName":"n","rotation":9223372036854775808}],"createdAt":1}])", std::nullopt},
        // not a list of presets at all
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
        {"[", std::nullopt},
        {"", std::nullopt},
        {R"([{"id":"0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D","name":"a","displays":[{"persistentKey":"k","displayName":"n","originX":1e400}],"createdAt":1}])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto presets = PresetStore::decode(c.text);
        ASSERT_EQ(presets.has_value(), c.count.has_value()) << c.text;
        if (presets) {
            EXPECT_EQ(presets->size(), *c.count) << c.text;
        }
    }
    auto lower = PresetStore::decode(cases[4].text);
    EXPECT_EQ(lower->at(0).id, "0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D");
    auto fractional = PresetStore::decode(cases[2].text);
    EXPECT_EQ(fractional->at(0).displays.at(0).rotation, 90);
    EXPECT_EQ(fractional->at(0).displays.at(0).brightness, std::nullopt);

    // Everything written reads back.
    DisplaySnapshot full{"builtin", "Panel \"7\" 显", 0.1, 0.2, 0.3, 0.4, "cg:9", 270, "/a b/c.icc", -2.5, 1e300};
    std::vector<Preset> list{{PresetStore::newIdentifier(), "Évening", {full, snap("1-2-3", "x")}, {12.5}},
                             {PresetStore::newIdentifier(), "", {}, {-3}}};
    auto encoded = PresetStore::encode(list);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(PresetStore::decode(*encoded), list);
    // A number JSON cannot hold is not written at all.
    list[0].displays[0].brightness = std::nan("");
    EXPECT_EQ(PresetStore::encode(list), std::nullopt);
}

TEST_F(PresetStoreTest, UnreadableDataReadsAsEmptyUntilTheNextCapture) {
    for (const std::string bad : {"{\"not\":\"a list\"}", "[{\"name\":\"lost\"}]", "\xff\xfe"}) {
        storeText(bad);
        EXPECT_TRUE(store_.presets().empty());
        EXPECT_EQ(store_.preset("lost"), std::nullopt);
        // Neither delete nor rename writes over it.
        store_.delete_("0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D");
        store_.rename("0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D", "x");
        EXPECT_EQ(storedText(), bad);
        auto preset = *store_.capture("Fresh");
        EXPECT_EQ(store_.presets(), std::vector<Preset>{preset});
    }
    // Data of another kind than data counts as none too.
    Defaults::shared().set(PresetStore::kPresetsKey, std::string("[]"));
    EXPECT_TRUE(store_.presets().empty());
}

TEST_F(PresetStoreTest, NamesOrderDeleteAndRename) {
    auto work = *store_.capture("work");
    machine_.virtualClock().advance(std::chrono::seconds(1));
    auto evening = *store_.capture("Evening");
    machine_.virtualClock().advance(std::chrono::seconds(1));
    // Work replaces work, with a new identity, at the end of the order.
    auto replaced = *store_.capture("Work");
    EXPECT_EQ(names(store_.presets()), (std::vector<std::string>{"Evening", "Work"}));
    EXPECT_NE(replaced.id, work.id);
    EXPECT_EQ(store_.preset("WORK")->id, replaced.id);
    EXPECT_EQ(store_.preset("evening")->id, evening.id);
    EXPECT_EQ(store_.preset("Even"), std::nullopt);

    // The list is shown by date; the stored order is left as it is.
    auto stored = *PresetStore::decode(*storedText());
    stored[0].createdAt = {stored[1].createdAt.secondsSinceReferenceDate + 5};
    storeText(*PresetStore::encode(stored));
    EXPECT_EQ(names(store_.presets()), (std::vector<std::string>{"Work", "Evening"}));
    EXPECT_EQ(names(*PresetStore::decode(*storedText())), (std::vector<std::string>{"Evening", "Work"}));

    store_.rename(evening.id, "Night");
    store_.rename("00000000-0000-4000-8000-000000000000", "Nobody");
    EXPECT_EQ(names(store_.presets()), (std::vector<std::string>{"Work", "Night"}));
    store_.delete_(replaced.id);
    EXPECT_EQ(names(store_.presets()), (std::vector<std::string>{"Night"}));
    store_.delete_(evening.id);
    EXPECT_EQ(storedText(), "[]");
}

TEST_F(PresetStoreTest, NamesMatchInTheUsersLocale) {
    test::TestMachine turkish(Json{{"system", {{"preferredLanguages", {"tr-TR"}}}}}.dump());
    store_.capture("istanbul");
    EXPECT_TRUE(store_.preset("İSTANBUL"));
    EXPECT_FALSE(store_.preset("ISTANBUL"));
}

TEST_F(PresetStoreTest, AppliesModeOriginPictureAndProfile) {
    auto profile = machine_.folder() / "Warm.icc";
    std::ofstream(profile) << "profile";
    test::TestMachine machine(twoDisplayRig(ColorEngine::fileURL(profile.string())).dump());
    auto preset = *store_.capture("Desk");
    // Change the setup, then bring it back.
    auto& snapshot = preset.displays[0];
    snapshot.modeID = "cgs:2";
    snapshot.originX = 0;
    snapshot.originY = 0;
    preset.displays[1].originX = 1280.7;  // truncated toward zero
    preset.displays[1].originY = -0.5;
    preset.displays[1].brightness = 0.5;
    preset.displays[1].warmth = 0.0;

    auto reached = store_.apply(preset);
    auto online = DisplayRegistry::shared().onlineDisplays();
    ASSERT_EQ(reached.size(), 2u);
    EXPECT_EQ(reached[0], online[0].name);
    EXPECT_EQ(online[0].currentMode->id, "cgs:2");
    EXPECT_EQ(online[1].bounds.x, 1280);
    EXPECT_EQ(online[1].bounds.y, 0);
    auto trace = machine.traceLines();
    auto has = [&](const std::string& part) {
        return std::any_of(trace.begin(), trace.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("ColorSyncDeviceSetCustomProfiles")) << testing::PrintToString(trace);
    EXPECT_EQ(machine.logEntries().back(), "INFO applied preset 'Desk' to 2 display(s)");

    // With the profile file gone, the profile is skipped and the rest applies.
    std::filesystem::remove(profile);
    auto before = machine.traceLines().size();
    store_.apply(preset);
    trace = machine.traceLines();
    trace.erase(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_FALSE(has("ColorSyncDeviceSetCustomProfiles")) << testing::PrintToString(trace);
}

TEST_F(PresetStoreTest, ApplyReachesOnlyDisplaysThatAreOnline) {
    Preset elsewhere{PresetStore::newIdentifier(), "Elsewhere", {snap("9-9-9", "Gone"), snap("builtin", "Panel")}, {0}};
    elsewhere.displays[0].modeID = "cgs:1";
    elsewhere.displays[0].originX = 10;
    elsewhere.displays[0].originY = 10;
    elsewhere.displays[0].brightness = 0.2;
    auto before = machine_.traceLines().size();
    EXPECT_TRUE(store_.apply(elsewhere).empty());
    EXPECT_EQ(machine_.traceLines().size(), before) << "nothing was touched";
    EXPECT_EQ(machine_.logEntries().back(), "INFO applied preset 'Elsewhere' to 0 display(s)");

    // Origins beyond any range are refused by the arrangement without a crash;
    // the picture settings still apply.
    Preset damaged{PresetStore::newIdentifier(), "Damaged", {snap("4-5-6", "Second")}, {0}};
    damaged.displays[0].originX = 1e300;
    damaged.displays[0].originY = -1e19;
    damaged.displays[0].brightness = 0.5;
    EXPECT_EQ(store_.apply(damaged).size(), 1u);
    auto online = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(online[1].bounds.x, 1920);
    EXPECT_EQ(cli::originCoordinate(1e300).size(), 301u);
    EXPECT_EQ(cli::originCoordinate(-1e19), "-10000000000000000000");
    EXPECT_EQ(cli::originCoordinate(-0.5), "0");
    EXPECT_EQ(cli::originCoordinate(2559.9), "2559");
    EXPECT_EQ(cli::originCoordinate(std::nullopt), "0");
}

}  // namespace
}  // namespace halvane::preset_store_test
