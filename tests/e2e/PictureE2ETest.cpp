// brightness, contrast, warmth and follow against the default rig, through the
// real binary, and what they leave in the shared settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "os/PropertyListFile.h"
#include "support/Cli.h"

namespace halvane::test::picture_e2e {
namespace {

using nlohmann::json;

// Display 2's record key in displayPreferences.
constexpr const char* kOrrinKey = "15950-10023-16843009";

// Each test gets a fresh home on the default rig; the helpers read the suite back and the call
// trace, so every command can be checked against what it sent and what it stored.
class PictureE2E : public testing::Test {
protected:
    CliHome home_{defaultRig()};

    std::filesystem::path suiteFile() const {
        return home_.home() / "Library/Preferences/com.tarnwick.halvane.settings.plist";
    }
    // Replaces the whole suite, creating its folder first, so each test starts from exactly the
    // given keys.
    void writeSuite(const os::PropertyDictionary& suite) const {
        std::filesystem::create_directories(suiteFile().parent_path());
        std::ofstream(suiteFile()) << os::encodePropertyList(os::PropertyValue(suite));
    }
    os::PropertyDictionary suite() const {
        auto decoded = os::decodePropertyList(home_.readFile("Library/Preferences/com.tarnwick.halvane.settings.plist"));
        // A missing or undecodable suite, or one whose top level is not a dictionary, reads as an
        // empty dictionary.
        auto dict = decoded ? decoded->get<os::PropertyDictionary>() : nullptr;
        return dict ? *dict : os::PropertyDictionary{};
    }
    // The stored "displayPreferences" text, or "" when there is none.
    std::string storedPreferences() const {
        auto all = suite();
        auto it = all.find("displayPreferences");
        if (it == all.end() || !it->second.get<os::Bytes>()) return "";
        const auto& bytes = *it->second.get<os::Bytes>();
        return std::string(bytes.begin(), bytes.end());
    }
    static os::Bytes bytes(const std::string& text) { return os::Bytes(text.begin(), text.end()); }
    std::vector<std::string> traceSince(std::size_t from) const {
        auto lines = home_.trace();
        // Clamps the start to the trace's size so an index past its end gives an empty list rather
        // than invalid iterators.
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
    }
    void expectRun(const std::vector<std::string>& args, int status, const std::string& out) const {
        auto run = home_.run(args);
        EXPECT_EQ(run.status, status) << ::testing::PrintToString(args);
        EXPECT_EQ(run.out, out) << ::testing::PrintToString(args);
    }
};

TEST_F(PictureE2E, BrightnessOverEachChannelInBothLanguages) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"brightness", "1", "--lang", "en"}, "Built-in Panel  brightness 80%  via System\n"},
        {{"brightness", "2", "--lang", "en"}, "Orrin Studio 27 4K  brightness 60%  via DDC\n"},
        {{"brightness", "Lounge", "--lang", "en"}, "Lounge TV  brightness 100%  via Software\n"},
        {{"brightness", "1", "--lang", "zh"}, "Built-in Panel  亮度 80%  via 系统\n"},
        {{"brightness", "4", "--lang", "zh"}, "Lounge TV  亮度 100%  via 软件\n"},
        {{"brightness", "2", "40", "--lang", "en"}, "Orrin Studio 27 4K  brightness → 40%  via DDC\n"},
        {{"brightness", "2", "33.3", "--lang", "en"}, "Orrin Studio 27 4K  brightness → 33%  via DDC\n"},
        {{"brightness", "3", "29", "--lang", "zh"}, "Kestrel QHD 27  亮度 → 29%  via DDC\n"},
        {{"brightness", "1", "55", "--lang", "en"}, "Built-in Panel  brightness → 55%  via System\n"},
        {{"brightness", "4", "0", "--lang", "en"}, "Lounge TV  brightness → 0%  via Software\n"},
    };
    // Every case must succeed with exactly its expected output.
    for (const auto& c : cases) expectRun(c.args, 0, c.out);
    auto trace = home_.trace();
    // The trace shows each level reaching its channel: DDC writes to VCP 0x10, the system call
    // takes a fraction, and display 4 gets a transfer curve.
    for (const char* line : {"monitor link=1 set 0x10 = 40", "monitor link=1 set 0x10 = 33",
                             "monitor link=2 set 0x10 = 29", "DisplayServicesSetBrightness display=1 value=0.55",
                             "transfer display=4 red=0/0.08/1 green=0/0.08/1 blue=0/0.08/1"})
        EXPECT_NE(std::find(trace.begin(), trace.end(), line), trace.end()) << line;
    // Levels on the system path and over DDC stay; the software curve ended with the process.
    expectRun({"brightness", "1", "--lang", "en"}, 0, "Built-in Panel  brightness 55%  via System\n");
    expectRun({"brightness", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K  brightness 33%  via DDC\n");
    expectRun({"brightness", "4", "--lang", "en"}, 0, "Lounge TV  brightness 100%  via Software\n");
    // The software curve is gone from the rig once the process ends, so display 4 reads 100%
    // again.
    EXPECT_FALSE(home_.rig()["displays"][3].contains("transfer"));
    // Rejected numbers never reach the monitor.
    auto from = home_.trace().size();
    expectRun({"brightness", "2", "150", "--lang", "en"}, 1, "Brightness must be between 0 and 100, got 150\n");
    for (const auto& line : traceSince(from)) EXPECT_EQ(line.find("[84 "), std::string::npos) << line;
}

TEST_F(PictureE2E, UnknownLevelsAndRefusals) {
    auto rig = home_.rig();
    // The monitor still lists 0x10 among its capabilities but has no value to read, so its
    // brightness shows as "—".
    rig["monitors"][2]["vcp"].erase("10");  // listed in its capabilities, but it cannot read it
    // Makes the system path refuse display 1: reading shows Unavailable and setting fails with
    // status 1.
    rig["displays"][0]["systemBrightnessRefused"] = true;
    home_.writeRig(rig);
    expectRun({"brightness", "3", "--lang", "en"}, 0, "Kestrel QHD 27  brightness —  via DDC\n");
    expectRun({"brightness", "1", "--lang", "en"}, 0, "Built-in Panel  brightness —  via Unavailable\n");
    expectRun({"brightness", "1", "50", "--lang", "en"}, 1, "Built-in Panel did not accept it\n");
    expectRun({"brightness", "1", "50", "--lang", "zh"}, 1, "Built-in Panel 不接受亮度调节\n");
    // Without the entry point that says whether the system path can change it, it cannot.
    rig["displays"][0].erase("systemBrightnessRefused");
    // With the entry point withheld, the system path counts as unavailable even though the refusal
    // flag is gone.
    rig["system"]["withheldEntryPoints"] = {"DisplayServicesCanChangeBrightness"};
    home_.writeRig(rig);
    expectRun({"brightness", "1", "--lang", "en"}, 0, "Built-in Panel  brightness —  via Unavailable\n");
}

TEST_F(PictureE2E, ContrastNeedsDDC) {
    expectRun({"contrast", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K  contrast 75%  via DDC\n");
    expectRun({"contrast", "2", "30", "--lang", "zh"}, 0, "Orrin Studio 27 4K  对比度 → 30%  via DDC\n");
    auto trace = home_.trace();
    // Contrast is sent as a DDC write to VCP 0x12.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "monitor link=1 set 0x12 = 30"), trace.end());

    // Display 4 has no DDC channel, so reading and setting contrast both fail with status 1.
    auto from = trace.size();
    expectRun({"contrast", "4", "--lang", "en"}, 1,
              "Lounge TV  has no DDC channel, so contrast is unavailable. An AirPlay display has no physical link for "
              "DDC — software dimming only.\n");
    expectRun({"contrast", "4", "50", "--lang", "zh"}, 1,
              "Lounge TV  没有 DDC 通道，无法调节对比度。AirPlay 屏幕没有物理线路，无法使用 DDC；只能软件调光。\n");
    // The refusals come before any link is used: no trace lines were added.
    EXPECT_TRUE(traceSince(from).empty());  // not a byte on any link
}

TEST_F(PictureE2E, WarmthBendsTheTransferCurve) {
    expectRun({"warmth", "4", "--lang", "en"}, 0, "Lounge TV  warmth 0%\n");
    expectRun({"warmth", "4", "100", "--lang", "en"}, 0, "Lounge TV  warmth → 100%\n");
    // At 100% red stays at 1 while green and blue drop to 0.86 and 0.6.
    EXPECT_EQ(home_.trace().back(), "transfer display=4 red=0/1/1 green=0/0.86/1 blue=0/0.6/1");
    expectRun({"warmth", "2", "50", "--lang", "zh"}, 0, "Orrin Studio 27 4K  色温 → 50%\n");
    // At 50% the drops are half as large: green 1 − 0.07 = 0.93 and blue 1 − 0.2 = 0.8.
    EXPECT_EQ(home_.trace().back(), "transfer display=2 red=0/1/1 green=0/0.93/1 blue=0/0.8/1");
    auto rig = home_.rig();
    // A display that refuses its transfer curve makes warmth fail with status 1.
    rig["displays"][3]["transferRefused"] = true;
    home_.writeRig(rig);
    expectRun({"warmth", "4", "20", "--lang", "en"}, 1, "Failed\n");
    expectRun({"warmth", "4", "20", "--lang", "zh"}, 1, "设置失败\n");
}

TEST_F(PictureE2E, SuccessfulChangesAreRememberedOnlyWhileRememberingIsOn) {
    const std::string kept = R"({"other":{"updatedAt":1,"volume":0.5}})";
    // Remembering is off in this suite, so three successful changes must leave the stored text
    // byte for byte.
    writeSuite({{"displayPreferences", bytes(kept)}});
    for (auto args : std::vector<std::vector<std::string>>{
             {"brightness", "2", "40"}, {"contrast", "2", "30"}, {"warmth", "4", "20"}})
        EXPECT_EQ(home_.run(args).status, 0);
    EXPECT_EQ(storedPreferences(), kept);

    // The same changes with rememberPerDisplay on are stored, and the "other" record is kept.
    writeSuite({{"displayPreferences", bytes(kept)}, {"rememberPerDisplay", true}});
    for (auto args : std::vector<std::vector<std::string>>{
             {"brightness", "2", "40"}, {"contrast", "2", "30"}, {"warmth", "4", "20"}, {"brightness", "1", "150"}})
        home_.run(args);
    auto stored = json::parse(storedPreferences());
    EXPECT_EQ(stored["other"], json::parse(R"({"updatedAt":1,"volume":0.5})"));
    // Levels are stored as fractions: 40% as 0.4 and 30% as 0.3.
    EXPECT_EQ(stored[kOrrinKey]["brightness"], 0.4);
    EXPECT_EQ(stored[kOrrinKey]["contrast"], 0.3);
    EXPECT_EQ(stored["19780-4660-7007"]["warmth"], 0.2);
    // The out-of-range 150 on display 1 is rejected and adds no record.
    EXPECT_FALSE(stored.contains("builtin"));  // a rejected number stores nothing
    EXPECT_TRUE(stored[kOrrinKey]["updatedAt"].is_number());
}

TEST_F(PictureE2E, FollowRecordsTheRatioWhateverTheSwitch) {
    // Display 1 is the built-in panel, which cannot follow itself, whether asked to turn on or
    // just to report.
    expectRun({"follow", "1", "on", "--lang", "en"}, 1, "The built-in panel is the one being followed\n");
    expectRun({"follow", "1", "--lang", "zh"}, 1, "内建屏就是被跟随的那一块\n");
    expectRun({"follow", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K: not following\n");
    // 60 % over DDC against 80 % on the panel.
    expectRun({"follow", "2", "on", "--lang", "en"}, 0,
              "Orrin Studio 27 4K will follow the built-in display at the current ratio\n");
    // The ratio is 60 / 80 = 0.75.
    EXPECT_NEAR(json::parse(storedPreferences())[kOrrinKey]["followRatio"].get<double>(), 0.75, 1e-6);
    expectRun({"follow", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K: following  ratio 0.75\n");
    // An argument other than on or off only reports the state.
    expectRun({"follow", "2", "whatever", "--lang", "zh"}, 0, "Orrin Studio 27 4K：跟随中  ratio 0.75\n");
    expectRun({"follow", "2", "off", "--lang", "zh"}, 0, "已关闭跟随\n");
    auto record = json::parse(storedPreferences())[kOrrinKey];
    EXPECT_EQ(record["followsBuiltIn"], false);
    // Turning following off keeps the recorded ratio.
    EXPECT_NEAR(record["followRatio"].get<double>(), 0.75, 1e-6);
    expectRun({"follow", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K: not following\n");

    // A panel at 0.005 is too dark to divide by: the ratio is 1.
    auto rig = home_.rig();
    // At 0.005 the panel is treated as too dark to divide by, so the stored ratio is 1.
    rig["displays"][0]["systemBrightness"] = 0.005;
    home_.writeRig(rig);
    expectRun({"follow", "3", "on", "--lang", "zh"}, 0, "Kestrel QHD 27 将按当前比例跟随内建屏\n");
    EXPECT_EQ(json::parse(storedPreferences())["11892-9270-0"]["followRatio"], 1.0);
    // The software display reads 1.0 and the panel's level is taken as 1.0 once it cannot be read.
    rig["displays"][0].erase("systemBrightness");
    home_.writeRig(rig);
    expectRun({"follow", "4", "on", "--lang", "en"}, 0, "Lounge TV will follow the built-in display at the current ratio\n");
    expectRun({"follow", "4", "--lang", "en"}, 0, "Lounge TV: following  ratio 1.00\n");
}

TEST_F(PictureE2E, UnreadableStoredPreferencesNeverCrashAndWaitForTheNextSave) {
    // Each text is unreadable: a record lacking updatedAt, bytes that are not UTF-8, a JSON array,
    // and a followsBuiltIn that is a string, not a boolean.
    const std::string unreadable[] = {"{\"15950-10023-16843009\":{\"followsBuiltIn\":true}}", "\xff\xfe not json",
                                      "[1,2,3]", R"({"15950-10023-16843009":{"updatedAt":1,"followsBuiltIn":"yes"}})"};
    for (const auto& text : unreadable) {
        writeSuite({{"displayPreferences", bytes(text)}});
        // Unreadable preferences read as not following, with no crash.
        expectRun({"follow", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K: not following\n");
        EXPECT_EQ(home_.run({"brightness", "2", "45"}).status, 0);  // remembering is off
        // With remembering off, the unreadable text is left untouched.
        EXPECT_EQ(storedPreferences(), text);
        expectRun({"follow", "2", "on", "--lang", "en"}, 0,
                  "Orrin Studio 27 4K will follow the built-in display at the current ratio\n");
        auto stored = json::parse(storedPreferences());
        // Turning following on rewrites the preferences as one record; nothing from the unreadable
        // text survives.
        EXPECT_EQ(stored.size(), 1u) << text;
        EXPECT_EQ(stored[kOrrinKey]["followsBuiltIn"], true);
    }
}

}  // namespace
}  // namespace halvane::test::picture_e2e
