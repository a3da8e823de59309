// Remembered per-display settings: the stored form, the remembering switch,
// following and protection, and unreadable stored data.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/memory/DisplaySettingsStore.h"
#include "core/services/Defaults.h"
#include "support/TestRig.h"

namespace halvane::display_settings_store_test {
namespace {

using Json = nlohmann::json;
using Store = DisplaySettingsStore;

// The virtual clock's time in seconds since 2001-01-01 00:00:00 UTC.
double referenceSeconds(test::VirtualClock& clock) {
    return std::chrono::duration<double>(clock.now() - std::chrono::sys_days(std::chrono::year(2001) / 1 / 1))
        .count();
}

std::optional<std::string> storedText() {
    auto value = Defaults::shared().object(Store::kPreferencesKey);
    if (!value || !value->get<os::Bytes>()) return std::nullopt;
    const auto& bytes = *value->get<os::Bytes>();
    return std::string(bytes.begin(), bytes.end());
}

void storeText(const std::string& text) {
    Defaults::shared().set(Store::kPreferencesKey, os::Bytes(text.begin(), text.end()));
}

class DisplaySettingsStoreTest : public testing::Test {
protected:
    void SetUp() override { test::resetUserState(); }
    test::TestMachine machine_;
    Store& store_ = Store::shared();
};

TEST_F(DisplaySettingsStoreTest, WritesCompactJSONWithDatesSinceTwoThousandOne) {
    machine_.virtualClock().advance(std::chrono::milliseconds(1500));
    double written = referenceSeconds(machine_.virtualClock());
    EXPECT_TRUE(store_.writeAlways("16-2-7", [](DisplayPreferences& p) {
        p.brightness = 0.4;
        p.modeID = "cgs:12";
        p.rotation = 90;
        p.protected_ = true;
    }));
    auto text = storedText();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << *text;
    auto json = Json::parse(*text);
    EXPECT_NEAR(json["16-2-7"]["updatedAt"].get<double>(), written, 1e-6);
    json["16-2-7"].erase("updatedAt");
    EXPECT_EQ(json, Json::parse(R"({"16-2-7": {"brightness": 0.4, "modeID": "cgs:12", "rotation": 90,
                                               "protected": true}})"));
    EXPECT_TRUE(json["16-2-7"]["rotation"].is_number_integer());

    // A second write keeps the other fields and moves the date.
    machine_.virtualClock().advance(std::chrono::seconds(10));
    store_.writeAlways("16-2-7", [](DisplayPreferences& p) { p.brightness.reset(); p.contrast = 0.25; });
    auto record = store_.preferences("16-2-7");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->brightness, std::nullopt);
    EXPECT_EQ(record->contrast, 0.25);
    EXPECT_EQ(record->modeID, "cgs:12");
    EXPECT_NEAR(record->updatedAt.secondsSinceReferenceDate, written + 10, 1e-6);
}

TEST_F(DisplaySettingsStoreTest, DecodingRules) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> keys;  // nothing: the whole text is unreadable
    } cases[] = {
        // Unknown members and any order are fine; null is absent.
        {R"({"a":{"zzz":[1],"updatedAt":1,"brightness":null,"rotation":90.0},"b":{"updatedAt":2.5}})",
         std::vector<std::string>{"a", "b"}},
        {R"({})", std::vector<std::string>{}},
        // One record without a date voids everything.
        {R"({"a":{"updatedAt":1},"b":{"brightness":0.5}})", std::nullopt},
        {R"({"a":{"updatedAt":null}})", std::nullopt},
        // A member of the wrong kind drops just that record.
        {R"({"a":{"updatedAt":1,"brightness":"high"},"b":{"updatedAt":1}})", std::vector<std::string>{"b"}},
        {R"({"a":{"updatedAt":"today"},"b":{"updatedAt":1,"rotation":90.5},"c":[],"d":{"updatedAt":1}})",
         std::vector<std::string>{"d"}},
        {R"({"a":{"updatedAt":1,"protected":1}})", std::vector<std::string>{}},
        // Not an object of records at all.
        {R"([])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"a":{"updatedAt":1})", std::nullopt},
        {"", std::nullopt},
        {"{\"a\xff\":{\"updatedAt\":1}}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto records = Store::decode(c.text);
        ASSERT_EQ(records.has_value(), c.keys.has_value()) << c.text;
        if (!records) continue;
        std::vector<std::string> keys;
        for (const auto& [key, record] : *records) keys.push_back(key);
        EXPECT_EQ(keys, *c.keys) << c.text;
    }
    auto records = Store::decode(R"({"a":{"protected":true,"updatedAt":3,"followsBuiltIn":false,"followRatio":2},
                                       "b":{"rotation":270.0,"updatedAt":3}})");
    ASSERT_TRUE(records);
    const auto& a = records->at("a");
    EXPECT_EQ(records->at("b").rotation, 270);
    EXPECT_EQ(a.protected_, true);
    EXPECT_EQ(a.followsBuiltIn, false);
    EXPECT_EQ(a.followRatio, 2.0);
    EXPECT_EQ(a.updatedAt.secondsSinceReferenceDate, 3.0);
    EXPECT_TRUE(a.isEmpty());
}

TEST_F(DisplaySettingsStoreTest, EverythingWrittenReadsBack) {
    DisplayPreferences full{0.1, 0.2, 0.3, true, 1.25, 0.5, std::string("cg:7 \"quoted\" 漢"), 180, false, {12.375}};
    DisplayPreferencesMap records{{"builtin", full}, {"1-2-3", DisplayPreferences{}}};
    auto text = Store::encode(records);
    ASSERT_TRUE(text);
    EXPECT_EQ(Store::decode(*text), records);
    EXPECT_FALSE(full.isEmpty());
    EXPECT_TRUE(DisplayPreferences{}.isEmpty());

    // A number JSON cannot carry fails the encoding instead of writing null.
    records["builtin"].brightness = std::nan("");
    EXPECT_EQ(Store::encode(records), std::nullopt);
}

TEST_F(DisplaySettingsStoreTest, RememberingOffLeavesStoredDataUntouched) {
    storeText(R"({"x":{"updatedAt":5,"volume":0.5}})");
    EXPECT_FALSE(store_.isEnabled());
    EXPECT_FALSE(store_.update("x", [](DisplayPreferences& p) { p.volume = 0.9; }));
    EXPECT_FALSE(store_.update("new", [](DisplayPreferences& p) { p.volume = 0.9; }));
    EXPECT_EQ(storedText(), R"({"x":{"updatedAt":5,"volume":0.5}})");

    // Following and protection write regardless.
    store_.writeAlways("new", [](DisplayPreferences& p) { p.followsBuiltIn = true; });
    DisplayInfo display;
    display.vendor = 9, display.model = 9, display.serial = 9;
    store_.setProtected(true, display);
    EXPECT_EQ(store_.rememberedCount(), 3u);
    EXPECT_TRUE(store_.isProtected("9-9-9"));

    store_.setEnabled(true);
    EXPECT_TRUE(store_.isEnabled());
    EXPECT_TRUE(store_.update("x", [](DisplayPreferences& p) { p.volume = 0.9; }));
    EXPECT_EQ(store_.preferences("x")->volume, 0.9);
    // The switch is the stored Boolean.
    EXPECT_EQ(Defaults::shared().object(Store::kEnabledKey), os::PropertyValue(true));
}

TEST_F(DisplaySettingsStoreTest, UnreadableDataIsNoRecordsAndLastsUntilTheNextSave) {
    store_.setEnabled(true);
    const std::string kept[] = {"not json", R"({"a":{"brightness":0.5}})", R"(["a"])"};
    for (const auto& text : kept) {
        storeText(text);
        EXPECT_EQ(store_.preferences("a"), std::nullopt) << text;
        EXPECT_EQ(store_.rememberedCount(), 0u);
        EXPECT_FALSE(store_.isProtected("a"));
        // A failed encoding stores nothing: the unreadable text stays.
        store_.update("a", [](DisplayPreferences& p) { p.brightness = INFINITY; });
        EXPECT_EQ(storedText(), text);
        // The next successful save replaces it.
        store_.update("b", [](DisplayPreferences& p) { p.contrast = 0.5; });
        auto records = Store::decode(*storedText());
        ASSERT_TRUE(records) << text;
        EXPECT_EQ(records->size(), 1u);
        EXPECT_EQ(records->at("b").contrast, 0.5);
    }
    // Data of another kind under the key counts as no records too.
    Defaults::shared().set(Store::kPreferencesKey, std::string(R"({"a":{"updatedAt":1}})"));
    EXPECT_EQ(store_.rememberedCount(), 0u);
}

TEST_F(DisplaySettingsStoreTest, ForgetProtectAndCount) {
    for (const char* key : {"a", "b", "c"}) store_.writeAlways(key, [](DisplayPreferences&) {});
    EXPECT_EQ(store_.rememberedCount(), 3u);
    EXPECT_TRUE(store_.preferences("a")->isEmpty());  // empty records are kept
    store_.forget("b");
    EXPECT_EQ(store_.rememberedCount(), 2u);
    EXPECT_EQ(store_.preferences("b"), std::nullopt);
    EXPECT_FALSE(store_.isProtected("a"));
    EXPECT_FALSE(store_.isProtected("missing"));
    store_.forgetAll();
    EXPECT_EQ(storedText(), "{}");

    DisplayInfo display;
    display.isBuiltin = true;
    display.rotation = Rotation::oneEighty;
    store_.writeAlways("builtin", [](DisplayPreferences& p) { p.modeID = "cgs:1"; p.brightness = 0.7; });
    store_.setProtected(true, display);  // no current mode: a stored one is cleared
    auto record = store_.preferences("builtin");
    EXPECT_EQ(record->protected_, true);
    EXPECT_EQ(record->modeID, std::nullopt);
    EXPECT_EQ(record->rotation, 180);
    EXPECT_EQ(record->brightness, 0.7);

    display.currentMode = DisplayMode{};
    display.currentMode->id = "cg:5";
    display.rotation = Rotation::zero;
    store_.setProtected(false, display);  // switching off touches only the flag
    record = store_.preferences("builtin");
    EXPECT_EQ(record->protected_, false);
    EXPECT_EQ(record->modeID, std::nullopt);
    EXPECT_EQ(record->rotation, 180);
}

TEST_F(DisplaySettingsStoreTest, ConcurrentWritersKeepEachOthersChanges) {
    auto writer = [this](std::string key) {
        for (int i = 0; i < 15; ++i)
            store_.writeAlways(key, [i](DisplayPreferences& p) { p.volume = i / 100.0; });
    };
    std::thread first(writer, "one"), second(writer, "two");
    first.join(), second.join();
    EXPECT_EQ(store_.preferences("one")->volume, 0.14);
    EXPECT_EQ(store_.preferences("two")->volume, 0.14);
}

}  // namespace
}  // namespace halvane::display_settings_store_test
