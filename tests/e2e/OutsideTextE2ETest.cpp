// Text from users, monitors and other programs: stored raw and valid, shown
// escaped, never able to drive the terminal or split a line of output or log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "os/PropertyListFile.h"
#include "support/Cli.h"
#include "support/Process.h"

namespace halvane::test::outside_text_e2e {
namespace {

using nlohmann::json;

// Both paths are relative to the test home.
const char* const kSuite = "Library/Preferences/com.tarnwick.halvane.settings.plist";
const char* const kLog = "Library/Logs/Halvane/halvane.log";

// The suite as an independent property-list reader sees it, as JSON (byte
// values as text); a suite it cannot read fails the test.
json suiteAsReadByPython(const CliHome& home) {
    auto script = home.home() / "read-suite.py";
    std::ofstream(script) << "import json, plistlib, sys\n"
                             "with open(sys.argv[1], 'rb') as f: d = plistlib.load(f)\n"
                             "print(json.dumps(d, default=lambda b: b.decode('utf-8')))\n";
    auto run = runProgram({"python3", script.string(), (home.home() / kSuite).string()});
    // A failed read is recorded as a test failure and null is returned, so callers never parse
    // empty output.
    EXPECT_EQ(run.status, 0) << run.err;
    if (run.status != 0) return nullptr;
    return json::parse(run.out);
}

// Two lowercase hex digits per byte, so a 128-byte EDID becomes 256 characters.
std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// A base EDID block of vendor 0x2e74 product 0x2436 (the default rig's QHD
// monitor) whose product-name descriptor holds `name` (at most 13 bytes).
std::string edidNamed(const std::string& name) {
    // 128 zero bytes, the size of one base EDID block.
    std::string edid(128, '\0');
    const char header[] = "\x00\xff\xff\xff\xff\xff\xff\x00\x2e\x74\x36\x24";
    // Copies 12 bytes; the thirteenth element of the array is the string literal's terminating
    // zero.
    std::copy(header, header + 12, edid.begin());
    edid[18] = 1, edid[19] = 4;
    const std::size_t descriptor = 54;
    // The descriptor starts at byte 54 and its byte 3 holds the tag 0xfc.
    edid[descriptor + 3] = '\xfc';
    std::string text = name + "\n";
    text.resize(13, ' ');
    std::copy(text.begin(), text.end(), edid.begin() + descriptor + 5);
    return edid;
}

TEST(OutsideTextE2E, NamesWithControlCharactersAreRefusedAndBrokenBytesStoredAsReplacements) {
    CliHome home(defaultRig());
    // Covers BEL, ESC with a line feed, DEL, and the C1 character U+009B, which is a control even
    // though it is not ASCII.
    for (const std::string name : {"bell\x07", "Evil\x1b[31mRed\nLine2", "del\x7f", "c1\u009b"}) {
        auto run = home.run({"name", "3", name, "--lang", "en"});
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.out, "A name cannot hold control characters\n") << name;
    }
    EXPECT_EQ(home.run({"name", "3", "bell\x07", "--lang", "zh"}).out, "名称不能包含控制字符\n");
    // None of the refused names created the suite.
    EXPECT_FALSE(std::filesystem::exists(home.home() / kSuite));

    // Each of the two bytes that are not valid UTF-8 is replaced by U+FFFD, and the name is stored
    // that way.
    auto run = home.run({"name", "2", "\xff\xfe bad", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Renamed to “\uFFFD\uFFFD bad”\n");
    // A tab is allowed in a name and is shown raw.
    run = home.run({"name", "3", "Left\tDesk", "--lang", "en"});  // a tab is no control a name must avoid
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Renamed to “Left\tDesk”\n");

    auto suite = suiteAsReadByPython(home);
    // Keys are vendor-model-serial in decimal; the QHD monitor's 0x2e74 and 0x2436 are 11892 and
    // 9270, with serial 0.
    EXPECT_EQ(suite["displayNameOverrides"],
              json({{"15950-10023-16843009", "\uFFFD\uFFFD bad"}, {"11892-9270-0", "Left\tDesk"}}));
    // U+FFFD is printable, so the list shows it as is.
    EXPECT_EQ(home.run({"list", "--lang", "en"}).lines().at(3), "[2] \uFFFD\uFFFD bad  (External)");
}

TEST(OutsideTextE2E, TextFromOtherProgramsAndDevicesReachesTheTerminalEscaped) {
    auto rig = defaultRig();
    // The capabilities string carries an OSC sequence, ESC ] … BEL, that would set a terminal's
    // title if printed raw.
    rig["monitors"][2]["capabilities"] = "(prot(monitor)\x1b]0;pwned\x07vcp(10 12))";
    rig["monitors"][2]["edid"] = hex(edidNamed("QHD\x1b[2J\u009b"));
    rig["colorProfiles"][0]["kColorSyncProfileDescription"] = "Panel\x1b[31m\nforged";
    CliHome home(rig);
    // A name the application stored: an 8-bit CSI and a line feed are valid XML.
    std::filesystem::create_directories(home.home() / "Library/Preferences");
    std::ofstream(home.home() / kSuite) << os::encodePropertyList(
        os::PropertyDictionary{{"displayNameOverrides", os::PropertyDictionary{{"15950-10023-16843009", "Evil\u009b31mRed\nLine2"}}}});

    auto run = home.run({"name", "2", "--lang", "en"});
    EXPECT_EQ(run.out, "Evil\\u009b31mRed\\nLine2  (15950-10023-16843009)\n"
                       "Custom name: Evil\\u009b31mRed\\nLine2 (pass - to restore the system name)\n");

    run = home.run({"caps", "3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "(prot(monitor)\\x1b]0;pwned\\x07vcp(10 12))\n");

    run = home.run({"edid", "3"});
    ASSERT_FALSE(run.lines().empty());
    // The descriptor's name ends at its line feed, so neither the line feed nor the padding spaces
    // appear.
    EXPECT_TRUE(run.lines()[0].starts_with("KST QHD\\x1b[2J\\u009b · 0x2436")) << run.lines()[0];
    run = home.run({"details", "3", "--lang", "en"});
    EXPECT_NE(run.out.find("EDID model          QHD\\x1b[2J\\u009b\n"), std::string::npos) << run.out;

    run = home.run({"color", "1", "--lang", "en"});
    EXPECT_NE(run.out.find("  Panel\\x1b[31m\\nforged\n"), std::string::npos) << run.out;

    // Across all five commands no raw ESC or BEL byte reaches the output.
    for (const auto& r : {home.run({"name", "2"}), home.run({"caps", "3"}), home.run({"edid", "3"}),
                          home.run({"details", "3"}), home.run({"color", "1"})})
        EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
}

TEST(OutsideTextE2E, ATabIsShownAsItIsAndOtherControlsStayEscaped) {
    auto rig = defaultRig();
    // Combines a tab with CR, ESC, DEL and U+009B to check that only the tab passes through raw.
    rig["displays"][1]["screen"]["name"] = "Desk\tLeft\r\x1b[1m\x7f\u009b";
    rig["monitors"][2]["capabilities"] = "(prot(monitor)\tvcp(10 12)\x1b)";
    CliHome home(rig);
    const std::string shownName = "Desk\tLeft\\r\\x1b[1m\\x7f\\u009b";
    struct Case {
        std::vector<std::string> args;
        // A line matches exactly or as the end of a line after a space, which allows for the
        // prefix on log lines.
        std::string line;  // a line of the output, as printed
    } cases[] = {
        {{"list", "--lang", "en"}, "[2] " + shownName + "  (External)"},
        {{"list", "--lang", "zh"}, "[2] " + shownName + "  (外接)"},
        {{"caps", "3"}, "(prot(monitor)\tvcp(10 12)\\x1b)"},
        {{"preset", "save", "Day\tOne\x1b", "--lang", "en"}, "Saved preset “Day\tOne\\x1b” with 4 display(s)"},
        {{"preset", "save", "Day\tOne\x1b", "--lang", "zh"}, "已保存场景「Day\tOne\\x1b」，含 4 块屏"},
        {{"log", "40"}, "captured preset 'Day\tOne\\x1b' with 4 display(s)"},
    };
    for (const auto& c : cases) {
        auto run = home.run(c.args);
        EXPECT_EQ(run.status, 0) << testing::PrintToString(c.args);
        auto lines = run.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line == c.line || line.ends_with(" " + c.line); }))
            << testing::PrintToString(c.args) << "\n" << run.out;
    }
    // The log file itself holds the tab, and no escape byte.
    auto log = home.readFile(kLog);
    // The log file holds the tab raw and ESC as the text \x1b.
    EXPECT_NE(log.find(" captured preset 'Day\tOne\\x1b' with 4 display(s)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(OutsideTextE2E, AnyMessageIsOneLineOfTheLog) {
    CliHome home(defaultRig());
    // A line feed in the name would start a forged ERROR line in the log if written raw.
    auto run = home.run({"preset", "save", "Day\nERROR forged line", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Saved preset “Day\\nERROR forged line” with 4 display(s)\n");
    auto log = home.readFile(kLog);
    EXPECT_NE(log.find("captured preset 'Day\\nERROR forged line' with 4 display(s)\n"), std::string::npos) << log;
    // No log line starts with the forged text.
    EXPECT_EQ(log.find("\nERROR forged"), std::string::npos) << log;
    // The preset keeps its real name.
    EXPECT_EQ(json::parse(suiteAsReadByPython(home)["presets"].get<std::string>())[0]["name"], "Day\nERROR forged line");
}

TEST(OutsideTextE2E, RecordsKeepTheRealTextAndFileNamesTheirOwnForm) {
    auto rig = defaultRig();
    // A name with U+009B, ESC and a slash tests both the stored record and a file name built from
    // it.
    rig["displays"][2]["screen"]["name"] = "Desk\u009b\x1b[1m/27";
    CliHome home(rig);
    auto run = home.run({"off", "3", "--lang", "en"});
    ASSERT_EQ(run.status, 0) << run.out;
    auto records = json::parse(suiteAsReadByPython(home)["offDisplays"].get<std::string>());
    ASSERT_EQ(records.size(), 1u);
    // The record keeps the raw name, with no escapes.
    EXPECT_EQ(records[0]["name"], "Desk\u009b\x1b[1m/27");
    // The reply shows that name escaped.
    EXPECT_EQ(home.run({"on", "Desk", "--lang", "en"}).out, "Turned Desk\\u009b\\x1b[1m/27 back on\n");

    run = home.run({"capture", "3", home.home().string(), "--lang", "en"});
    ASSERT_EQ(run.status, 0);
    // Each control character becomes one underscore and the slash a hyphen: "Desk", U+009B, ESC,
    // "[1m/27" gives "Desk__[1m-27".
    EXPECT_TRUE(run.out.starts_with("Saved: " + (home.home() / "Halvane Desk__[1m-27 ").string())) << run.out;
}

}  // namespace
}  // namespace halvane::test::outside_text_e2e
