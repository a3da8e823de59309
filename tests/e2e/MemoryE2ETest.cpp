// preset, remember and protect against the default rig, through the real
// binary, and what they leave in the shared settings.
#include <gtest/gtest.h>

#include <fstream>

#include "os/PropertyListFile.h"
#include "support/Cli.h"

namespace halvane::test::memory_e2e {
namespace {

using nlohmann::json;

// The persistent key of the second display in the default rig, in the vendor-model-serial form
// used by stored presets and records.
constexpr const char* kOrrinKey = "15950-10023-16843009";

// Each test gets a fresh home holding the default rig. The helpers read and edit the settings
// suite as a property list and run commands against that home.
class MemoryE2E : public testing::Test {
protected:
    CliHome home_{defaultRig()};

    // The same relative path that suite() reads through readFile, so writes and reads meet at one
    // file.
    std::filesystem::path suiteFile() const {
        return home_.home() / "Library/Preferences/com.tarnwick.halvane.settings.plist";
    }
    // A missing file, an undecodable one, or one whose top level is not a dictionary all yield an
    // empty dictionary. This lets callers start editing from nothing.
    os::PropertyDictionary suite() const {
        auto decoded = os::decodePropertyList(home_.readFile("Library/Preferences/com.tarnwick.halvane.settings.plist"));
        auto dict = decoded ? decoded->get<os::PropertyDictionary>() : nullptr;
        return dict ? *dict : os::PropertyDictionary{};
    }
    // Creates the preferences folder first and then replaces the whole file. Callers edit a copy
    // taken from suite(), so keys they did not touch survive.
    void writeSuite(const os::PropertyDictionary& suite) const {
        std::filesystem::create_directories(suiteFile().parent_path());
        std::ofstream(suiteFile()) << os::encodePropertyList(os::PropertyValue(suite));
    }
    // The stored data under a key of the suite, or "" when there is none.
    std::string stored(const std::string& key) const {
        auto all = suite();
        auto it = all.find(key);
        // A missing key and a value that is not raw bytes both read as "", the same as empty
        // stored data.
        if (it == all.end() || !it->second.get<os::Bytes>()) return "";
        const auto& bytes = *it->second.get<os::Bytes>();
        return std::string(bytes.begin(), bytes.end());
    }
    // Presets are kept as JSON text inside a bytes value under "presets"; this writes that form
    // directly, bypassing the save command.
    void storePresets(const json& presets) const {
        auto all = suite();
        auto text = presets.dump();
        all.insert_or_assign("presets", os::Bytes(text.begin(), text.end()));
        writeSuite(all);
    }
    // Only the status and standard output are compared; standard error is not checked.
    void expectRun(const std::vector<std::string>& args, int status, const std::string& out) const {
        auto run = home_.run(args);
        EXPECT_EQ(run.status, status) << ::testing::PrintToString(args);
        EXPECT_EQ(run.out, out) << ::testing::PrintToString(args);
    }
    // Reads the rig as the program left it and returns null when no display has that id. It is
    // used to see whether arrange and apply moved a display.
    json displayBounds(int id) const {
        auto rig = home_.rig();
        for (const auto& d : rig["displays"])
            if (d["id"] == id) return d["bounds"];
        return nullptr;
    }
};

TEST_F(MemoryE2E, PresetSaveListApplyDelete) {
    // With nothing stored, the listing is a zero count. Save without a name prints usage with
    // status 1 in either language and stores nothing.
    expectRun({"preset", "--lang", "en"}, 0, "0 preset(s)\n");
    expectRun({"preset", "save", "--lang", "en"}, 1, "Usage: halvanectl preset save <name>\n");
    expectRun({"preset", "save", "--lang", "zh"}, 1, "用法: halvanectl preset save <名称>\n");
    EXPECT_EQ(stored("presets"), "");

    expectRun({"preset", "save", "work", "--lang", "en"}, 0, "Saved preset “work” with 4 display(s)\n");
    // Work over work leaves one preset, named Work.
    expectRun({"preset", "save", "Work", "ignored", "--lang", "zh"}, 0, "已保存场景「Work」，含 4 块屏\n");
    const std::string snapshots =
        "      Built-in Panel: brightness 80%  mode cgs:2  origin (0, 0)\n"
        "      Orrin Studio 27 4K: brightness 60%  mode cgs:5  origin (1512, -400)\n"
        "      Kestrel QHD 27: brightness 45%  mode cgs:0  origin (-2560, 0)\n"
        "      Lounge TV: brightness 100%  mode cgs:0  origin (3432, 0)\n";
    expectRun({"preset", "list", "--lang", "en"}, 0, "1 preset(s)\n  Work  —  4 display(s)\n" + snapshots);
    auto zh = snapshots;
    // Builds the Chinese text by swapping the three labels. Each search resumes after the inserted
    // text, so a replacement is never matched again.
    for (auto [from, to] : {std::pair<std::string, std::string>{"brightness ", "亮度 "}, {"mode ", "模式 "}, {"origin ", "位置 "}})
        for (auto at = zh.find(from); at != std::string::npos; at = zh.find(from, at + to.size())) zh.replace(at, from.size(), to);
    expectRun({"preset", "show", "--lang", "zh"}, 0, "共 1 个场景\n  Work  —  4 块屏\n" + zh);
    auto presets = json::parse(stored("presets"));
    ASSERT_EQ(presets.size(), 1u);
    // Snapshots are tied to displays by persistent key rather than by index.
    EXPECT_EQ(presets[0]["displays"][1]["persistentKey"], kOrrinKey);

    // Change the setup, then apply the preset back by a name in another case.
    expectRun({"brightness", "2", "20", "--lang", "en"}, 0, "Orrin Studio 27 4K  brightness → 20%  via DDC\n");
    // Moving the second display takes its x away from 1512. Applying "WORK" must bring back 60%
    // brightness and origin (1512, -400) from the snapshot.
    ASSERT_EQ(home_.run({"arrange", "2", "left", "1"}).status, 0);
    EXPECT_NE(displayBounds(2)["x"], 1512);
    expectRun({"preset", "apply", "WORK", "--lang", "en"}, 0,
              "Applied to 4 display(s): Built-in Panel, Orrin Studio 27 4K, Kestrel QHD 27, Lounge TV\n");
    expectRun({"brightness", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K  brightness 60%  via DDC\n");
    EXPECT_EQ(displayBounds(2)["x"], 1512);
    EXPECT_EQ(displayBounds(2)["y"], -400);
    expectRun({"preset", "apply", "Work", "--lang", "zh"}, 0,
              "已应用到 4 块屏：Built-in Panel, Orrin Studio 27 4K, Kestrel QHD 27, Lounge TV\n");

    // Both subcommands fail with status 1 for an unknown name and for no name at all.
    for (const auto& sub : {"apply", "delete"}) {
        expectRun({"preset", sub, "evening", "--lang", "en"}, 1, "No preset by that name\n");
        expectRun({"preset", sub, "--lang", "zh"}, 1, "找不到这个场景\n");
    }
    expectRun({"preset", "delete", "wORK", "--lang", "zh"}, 0, "已删除\n");
    expectRun({"preset", "list", "--lang", "zh"}, 0, "共 0 个场景\n");
    // After the last delete the stored value is an empty JSON array; the key itself stays.
    EXPECT_EQ(stored("presets"), "[]");
    expectRun({"preset", "save", "Evening", "--lang", "en"}, 0, "Saved preset “Evening” with 4 display(s)\n");
    expectRun({"preset", "delete", "evening", "--lang", "en"}, 0, "Deleted\n");
}

TEST_F(MemoryE2E, PresetOfDisplaysThatAreGoneAppliesToNone) {
    ASSERT_EQ(home_.run({"preset", "save", "Desk"}).status, 0);
    // Another machine: none of the preset's displays.
    json other = defaultRig();
    // New serials and a cleared builtin flag change every persistent key, so no snapshot matches.
    // Apply still succeeds, reports 0 displays, adds no trace lines and logs the count.
    for (auto& d : other["displays"]) d["serial"] = 424242;
    other["displays"][0]["builtin"] = false;
    home_.writeRig(other);
    auto traceBefore = home_.trace().size();
    expectRun({"preset", "apply", "desk", "--lang", "en"}, 0, "Applied to 0 display(s): \n");
    expectRun({"preset", "apply", "desk", "--lang", "zh"}, 0, "已应用到 0 块屏：\n");
    EXPECT_EQ(home_.trace().size(), traceBefore);
    EXPECT_NE(home_.readFile("Library/Logs/Halvane/halvane.log").find("applied preset 'Desk' to 0 display(s)"),
              std::string::npos);
}

TEST_F(MemoryE2E, DamagedPresetsNeitherCrashNorMoveAnything) {
    // Origins far beyond the 64-bit range, as a damaged or foreign writer may leave them.
    json snapshot = {{"persistentKey", kOrrinKey}, {"displayName", "Orrin\nforged line"}, {"brightness", 0.3},
                     {"originX", 1e300}, {"originY", -98765432109876543210.0}};
    // A name with a newline and origins no 64-bit integer can hold test how listing and apply cope
    // with stored values save would never produce.
    storePresets(json::array({{{"id", "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d"},
                               {"name", "Far"},
                               {"displays", {snapshot}},
                               {"createdAt", 10}}}));
    auto run = home_.run({"preset", "list", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[1], "  Far  —  1 display(s)");
    // The exact whole numbers of the two doubles.
    EXPECT_TRUE(lines[2].starts_with("      Orrin\\nforged line: brightness 30%  mode —  origin (1000000000000000052504"))
        << lines[2];
    EXPECT_TRUE(lines[2].ends_with("459400540160, -98765432109876543488)")) << lines[2];
    // The x origin prints every digit of the double nearest 1e300, which is 301 digits. That
    // accounts for the length beyond the template line in which x is left empty.
    EXPECT_EQ(lines[2].size(), std::string("      Orrin\\nforged line: brightness 30%  mode —  origin (, -98765432109876543488)").size() + 301);

    // The display is still found by key and its brightness set to 30%, but the out-of-range origin
    // leaves x at 1512.
    expectRun({"preset", "apply", "far", "--lang", "en"}, 0, "Applied to 1 display(s): Orrin Studio 27 4K\n");
    EXPECT_EQ(displayBounds(2)["x"], 1512);
    expectRun({"brightness", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K  brightness 30%  via DDC\n");

    // Stored data of the wrong shape lists as nothing and stays until a save.
    auto all = suite();
    // "{}" is valid JSON but not an array. Listing shows nothing and delete finds nothing, the
    // bytes stay untouched, and the next save replaces them with a one-element array.
    all.insert_or_assign("presets", os::Bytes{'{', '}'});
    writeSuite(all);
    expectRun({"preset", "list", "--lang", "en"}, 0, "0 preset(s)\n");
    expectRun({"preset", "delete", "Far", "--lang", "en"}, 1, "No preset by that name\n");
    EXPECT_EQ(stored("presets"), "{}");
    ASSERT_EQ(home_.run({"preset", "save", "New"}).status, 0);
    EXPECT_EQ(json::parse(stored("presets")).size(), 1u);
}

TEST_F(MemoryE2E, RememberOnShowClearOff) {
    expectRun({"remember", "--lang", "en"}, 0, "State: off   remembered displays: 0\n");
    expectRun({"remember", "show", "--lang", "zh"}, 0, "状态：关闭   已记住 0 块屏\n");
    // Turning remembering on records the current settings of all four displays at once.
    expectRun({"remember", "on", "--lang", "en"}, 0, "Enabled, and recorded the current settings of 4 display(s)\n");
    // Records are keyed "builtin" or vendor-model-serial. The last display shows volume as —
    // because it has none to read.
    const std::string records =
        "  Built-in Panel [builtin]\n"
        "    brightness 80%  volume 50%  mode cgs:2  rotation 0°\n"
        "  Orrin Studio 27 4K [15950-10023-16843009]\n"
        "    brightness 60%  volume 40%  mode cgs:5  rotation 0°\n"
        "  Kestrel QHD 27 [11892-9270-0]\n"
        "    brightness 45%  volume 65%  mode cgs:0  rotation 0°\n"
        "  Lounge TV [19780-4660-7007]\n"
        "    brightness 100%  volume —  mode cgs:0  rotation 0°\n";
    expectRun({"remember", "--lang", "en"}, 0, "State: on   remembered displays: 4\n" + records);
    // An unrecognised subcommand such as "whatever" behaves like show.
    expectRun({"remember", "whatever", "--lang", "zh"}, 0,
              "状态：开启   已记住 4 块屏\n"
              "  Built-in Panel [builtin]\n"
              "    亮度 80%  音量 50%  模式 cgs:2  方向 0°\n"
              "  Orrin Studio 27 4K [15950-10023-16843009]\n"
              "    亮度 60%  音量 40%  模式 cgs:5  方向 0°\n"
              "  Kestrel QHD 27 [11892-9270-0]\n"
              "    亮度 45%  音量 65%  模式 cgs:0  方向 0°\n"
              "  Lounge TV [19780-4660-7007]\n"
              "    亮度 100%  音量 —  模式 cgs:0  方向 0°\n");

    // Records of displays that are not online count, but are not listed.
    json fewer = defaultRig();
    // With the second display gone from the rig, the count still says 4 but its two lines are
    // dropped: one header plus three times two lines gives seven.
    fewer["displays"].erase(1);
    home_.writeRig(fewer);
    auto run = home_.run({"remember", "--lang", "en"});
    EXPECT_EQ(run.lines().front(), "State: on   remembered displays: 4");
    EXPECT_EQ(run.lines().size(), 7u) << run.out;
    // Puts the full rig back so the later listings include all four displays again.
    home_.writeRig(defaultRig());

    // Off keeps the records, and repeating off or on succeeds again. Clear, even twice, empties
    // the records but leaves the state on, with an empty JSON object stored.
    expectRun({"remember", "off", "--lang", "en"}, 0, "Disabled (saved settings are kept)\n");
    expectRun({"remember", "--lang", "en"}, 0, "State: off   remembered displays: 4\n" + records);
    expectRun({"remember", "off", "--lang", "zh"}, 0, "已关闭（已记住的设置仍保留）\n");
    expectRun({"remember", "on", "--lang", "zh"}, 0, "已开启，并记下了当前 4 块屏的设置\n");
    expectRun({"remember", "clear", "--lang", "en"}, 0, "Cleared\n");
    expectRun({"remember", "clear", "--lang", "zh"}, 0, "已清空\n");
    expectRun({"remember", "--lang", "en"}, 0, "State: on   remembered displays: 0\n");
    EXPECT_EQ(stored("displayPreferences"), "{}");
}

TEST_F(MemoryE2E, RememberOnKeepsWhatItDoesNotRead) {
    // Contrast, warmth, following and protection stay; a value that cannot be
    // read now clears the stored one.
    auto all = suite();
    std::string text = R"({"19780-4660-7007":{"updatedAt":1,"volume":0.9,"contrast":0.3,"warmth":0.2,"protected":true,"followsBuiltIn":true}})";
    all.insert_or_assign("displayPreferences", os::Bytes(text.begin(), text.end()));
    writeSuite(all);
    // "on" refreshes only what it can read now. Brightness and mode are rewritten and volume is
    // removed, since this display has none. Contrast, warmth, protected and followsBuiltIn come
    // through untouched.
    ASSERT_EQ(home_.run({"remember", "on"}).status, 0);
    // The AirPlay display has no volume to read.
    auto record = json::parse(stored("displayPreferences"))["19780-4660-7007"];
    EXPECT_FALSE(record.contains("volume")) << record;
    EXPECT_EQ(record["contrast"], 0.3);
    EXPECT_EQ(record["warmth"], 0.2);
    EXPECT_EQ(record["protected"], true);
    EXPECT_EQ(record["followsBuiltIn"], true);
    EXPECT_EQ(record["brightness"], 1.0);
    EXPECT_EQ(record["modeID"], "cgs:0");
}

TEST_F(MemoryE2E, ProtectLocksResolutionAndOrientation) {
    // With no state word, protect only reports the lock. "on" stores the current mode and rotation
    // even while remembering is off.
    expectRun({"protect", "2", "--lang", "en"}, 0, "Orrin Studio 27 4K: unlocked\n");
    expectRun({"protect", "2", "on", "--lang", "en"}, 0, "Locked Orrin Studio 27 4K's resolution and orientation\n");
    // Stored whether or not remembering is on, with the current mode and rotation.
    auto record = json::parse(stored("displayPreferences"))[kOrrinKey];
    EXPECT_EQ(record["protected"], true);
    EXPECT_EQ(record["modeID"], "cgs:5");
    EXPECT_EQ(record["rotation"], 0);
    // A word other than on or off, such as "maybe", only reports the state. The display can also
    // be chosen by the start of its name.
    expectRun({"protect", "2", "maybe", "--lang", "zh"}, 0, "Orrin Studio 27 4K：已锁定\n");
    expectRun({"protect", "Orrin", "--lang", "en"}, 0, "Orrin Studio 27 4K: locked\n");
    expectRun({"protect", "2", "on", "--lang", "zh"}, 0, "已锁定 Orrin Studio 27 4K 的分辨率和方向\n");
    expectRun({"protect", "2", "off", "--lang", "en"}, 0, "Unlocked\n");
    expectRun({"protect", "2", "off", "--lang", "zh"}, 0, "已解锁\n");
    expectRun({"protect", "2", "--lang", "zh"}, 0, "Orrin Studio 27 4K：未锁定\n");
    // Unlocking keeps the record and its modeID and only sets protected to false.
    record = json::parse(stored("displayPreferences"))[kOrrinKey];
    EXPECT_EQ(record["protected"], false);
    EXPECT_EQ(record["modeID"], "cgs:5");

    // A display without a current mode is locked with no mode.
    json noMode = defaultRig();
    // A currentMode of -1 leaves the third display with no mode. Locking still succeeds but stores
    // no modeID.
    noMode["displays"][2]["currentMode"] = -1;
    home_.writeRig(noMode);
    expectRun({"protect", "3", "on", "--lang", "en"}, 0, "Locked Kestrel QHD 27's resolution and orientation\n");
    record = json::parse(stored("displayPreferences"))["11892-9270-0"];
    EXPECT_EQ(record["protected"], true);
    EXPECT_FALSE(record.contains("modeID")) << record;

    // A missing display argument and an id that no display has both fail with status 1.
    EXPECT_EQ(home_.run({"protect"}).status, 1);
    EXPECT_EQ(home_.run({"protect", "99", "on"}).status, 1);
}

TEST_F(MemoryE2E, ApplyRestoresAProfileFromTheSystemFolder) {
    // The factory profile of the studio display lives under /Library, which
    // on the rig is the system folder beside the rig file.
    auto profile = home_.home() / "system/Library/ColorSync/Profiles/Displays/Orrin Studio 27 4K.icc";
    std::filesystem::create_directories(profile.parent_path());
    std::ofstream(profile) << "profile";
    ASSERT_EQ(home_.run({"preset", "save", "Desk"}).status, 0);
    // Counts profile assignments in the rig's call trace. The trace grows across runs, so the
    // count is cumulative.
    auto assignments = [&] {
        int count = 0;
        for (const auto& line : home_.trace()) count += line.starts_with("ColorSyncDeviceSetCustomProfiles") ? 1 : 0;
        return count;
    };
    ASSERT_EQ(home_.run({"preset", "apply", "Desk"}).status, 0);
    // One assignment after the first apply. After the file is removed the count stays at 1, so the
    // second apply skipped the profile and still succeeded.
    EXPECT_EQ(assignments(), 1);
    std::filesystem::remove(profile);
    ASSERT_EQ(home_.run({"preset", "apply", "Desk"}).status, 0);
    EXPECT_EQ(assignments(), 1);  // a profile that is gone is skipped
}

TEST_F(MemoryE2E, AChangeThatCannotBeStoredIsAnError) {
    // Each of these commands writes the suite. Once the suite cannot be written, every one must
    // fail with status 1 and the same message.
    const std::vector<std::vector<std::string>> changes = {
        {"name", "2", "New"}, {"preset", "save", "Q"}, {"remember", "on"},
        {"remember", "off"},  {"remember", "clear"},   {"protect", "2", "on"}};
    auto expectRefused = [&](const std::string& reason) {
        for (auto args : changes) {
            args.insert(args.end(), {"--lang", "en"});
            auto run = home_.run(args);
            EXPECT_EQ(run.status, 1) << testing::PrintToString(args);
            EXPECT_EQ(run.out, "Could not store the change: " + reason + "\n") << testing::PrintToString(args);
        }
    };
    // A folder where the suite should be.
    std::filesystem::create_directories(suiteFile());
    // A directory where the suite belongs is refused and left empty.
    expectRefused("the defaults suite at " + suiteFile().string() + " is not a regular file; nothing was written");
    EXPECT_TRUE(std::filesystem::is_empty(suiteFile()));
    std::filesystem::remove(suiteFile());

    // A suite larger than the store reads: kept as it is.
    std::string large(16 * 1024 * 1024 + 1, ' ');
    std::ofstream(suiteFile()) << large;
    // The file is one byte over the 16777216-byte limit. It is refused, and its size is unchanged
    // afterwards.
    expectRefused("the defaults suite at " + suiteFile().string() + " is larger than 16777216 bytes; nothing was written");
    EXPECT_EQ(std::filesystem::file_size(suiteFile()), large.size());
    std::filesystem::remove(suiteFile());

    // No preferences folder can be made.
    std::filesystem::remove_all(suiteFile().parent_path());
    // A regular file in place of the preferences folder makes that folder impossible to create.
    // The Chinese run shows the prefix translated while the reason stays in English.
    std::ofstream(suiteFile().parent_path()) << "not a folder";
    expectRefused("the shared defaults suite cannot be opened: its folder cannot be made or written");
    EXPECT_EQ(home_.run({"name", "2", "New", "--lang", "zh"}).out,
              "无法保存更改：the shared defaults suite cannot be opened: its folder cannot be made or written\n");
}

}  // namespace
}  // namespace halvane::test::memory_e2e
