// The list command and display arguments, through the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "os/PropertyListFile.h"
#include "support/Cli.h"

namespace halvane::test::list_e2e {
namespace {

using nlohmann::json;

// The default rig yields four displays, and the English listing is compared whole. Each display
// gets a header with its index, name and kind, a summary line, and then a current-mode line. For a
// HiDPI mode that line also shows the backing size, for example 1512 × 982 at 2x giving 3024 ×
// 1964.
TEST(ListE2E, DefaultRigInBothLanguages) {
    CliHome home;  // the embedded default rig
    auto run = home.run({"list", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "[1] Built-in Panel  (Built-in/main)\n"
              "      1512 × 982 HiDPI · 120 Hz   rotation Standard   scale 2.0x\n"
              "      current mode #cgs:2: 1512 × 982  HiDPI 2x → 3024 × 1964  120 Hz  254 dpi\n"
              "[2] Orrin Studio 27 4K  (External)\n"
              "      1920 × 1080 HiDPI · 60 Hz   rotation Standard   scale 2.0x\n"
              "      current mode #cgs:5: 1920 × 1080  HiDPI 2x → 3840 × 2160  60 Hz  163 dpi\n"
              "[3] Kestrel QHD 27  (External)\n"
              "      2560 × 1440 · 144 Hz   rotation Standard   scale 1.0x\n"
              "      current mode #cgs:0: 2560 × 1440  1x  144 Hz  109 dpi  Native\n"
              "[4] Lounge TV  (AirPlay)\n"
              "      1920 × 1080 · 60 Hz   rotation Standard   scale 1.0x\n"
              "      current mode #cgs:0: 1920 × 1080  1x  60 Hz  72 dpi  Native\n");
    // Here --lang comes before the command and is still honoured. Labels, rotation words and
    // "Native" are translated, while display names from the rig stay as they are, so only a few
    // lines are checked.
    run = home.run({"--lang", "zh", "list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines()[0], "[1] Built-in Panel  (内建/主屏)");
    EXPECT_EQ(run.lines()[1], "      1512 × 982 HiDPI · 120 Hz   旋转 标准   缩放 2.0x");
    EXPECT_EQ(run.lines()[2], "      当前模式 #cgs:2: 1512 × 982  HiDPI 2x → 3024 × 1964  120 Hz  254 dpi");
    EXPECT_EQ(run.lines()[8], "      当前模式 #cgs:0: 2560 × 1440  1x  144 Hz  109 dpi  原生");
}

// Display 4 has only the builtin flag and fractional bounds. It gets the fallback name, shows
// width 1470.7 as 1470, and has no refresh part and no current-mode line. Display 8 takes its name
// from screen.name and its kind from the AirPlay, main and mirrorOf fields. It prints rotation 90
// as 90°, backingScale 1.5 as 1.5x and 59.94 Hz as 60 Hz. Its mode comes from the public list,
// hence the cg: prefix.
TEST(ListE2E, MirroredRotatedUnnamedAndModelessDisplays) {
    json rig = {{"system", {{"preferredLanguages", {"en-GB"}}}},
                {"displays",
                 {{{"id", 4}, {"builtin", true}, {"bounds", {{"width", 1470.7}, {"height", 956}}}},
                  {{"id", 8}, {"main", true}, {"vendor", 16}, {"model", 2}, {"serial", 7}, {"rotation", 90},
                   {"mirrorOf", 4}, {"screen", {{"name", "Side"}, {"backingScale", 1.5}}},
                   {"coreDisplay", {{"kCGDisplayIsAirPlay", true}}},
                   {"publicModes", {{{"id", 21}, {"w", 1080}, {"h", 1920}, {"hz", 59.94}, {"flags", 3}}}},
                   {"currentPublicMode", 21}}}}};
    CliHome home(rig);
    auto run = home.run({"list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "[4] Built-in Display  (Built-in)\n"
              "      1470 × 956   rotation Standard   scale 1.0x\n"
              "[8] Side  (AirPlay/main/mirrored)\n"
              "      1080 × 1920 · 60 Hz   rotation 90°   scale 1.5x\n"
              "      current mode #cg:21: 1080 × 1920  1x  60 Hz\n");

    // User-chosen names, shared with the application through the suite.
    std::filesystem::create_directories(home.home() / "Library/Preferences");
    // Overrides are keyed "builtin" for the built-in display and vendor-model-serial for the
    // others, here 16-2-7 from the rig's fields. The override's own spaces are kept, giving two
    // spaces before "Wall" and three after it.
    std::ofstream(home.home() / "Library/Preferences/com.tarnwick.halvane.settings.plist")
        << os::encodePropertyList(os::PropertyDictionary{
               {"displayNameOverrides", os::PropertyDictionary{{"builtin", "Lid"}, {"16-2-7", " Wall "}}}});
    run = home.run({"list"});
    EXPECT_EQ(run.lines()[0], "[4] Lid  (Built-in)");
    EXPECT_EQ(run.lines()[2], "[8]  Wall   (AirPlay/main/mirrored)");
}

TEST(ListE2E, ControlCharactersInNamesAreShownEscaped) {
    auto rig = defaultRig();
    // The name holds a newline, an escape sequence, the C1 character U+009B and a tab. The
    // expected header shows the first three escaped, while the tab and the check mark pass through
    // unchanged.
    rig["displays"][1]["screen"]["name"] = "Orrin\n[9] Fake Display\x1b[2J\u009b\tTab ✓";
    CliHome home(rig);
    auto run = home.run({"list", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines()[3], "[2] Orrin\\n[9] Fake Display\\x1b[2J\\u009b\tTab ✓  (External)");
    // Twelve lines, as in the default listing, show that the newline did not split the entry into
    // a separate "[9]" line.
    EXPECT_EQ(run.lines().size(), 12u);
    // The same in the list of available displays, and in a name from the suite.
    std::filesystem::create_directories(home.home() / "Library/Preferences");
    std::ofstream(home.home() / "Library/Preferences/com.tarnwick.halvane.settings.plist")
        << os::encodePropertyList(os::PropertyDictionary{
               {"displayNameOverrides", os::PropertyDictionary{{"builtin", "Lid\r\x7f"}}}});
    // "caps nothing" names no display, so the run fails and its second line lists the available
    // displays. The suite's override there is escaped the same way, with \r and \x7f.
    run = home.run({"caps", "nothing"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines()[1],
              "Available: 1=Lid\\r\\x7f, 2=Orrin\\n[9] Fake Display\\x1b[2J\\u009b\tTab ✓, 3=Kestrel QHD 27, 4=Lounge TV");
}

TEST(ListE2E, HostileSuiteFilesNeverStopTheTool) {
    CliHome home;
    auto folder = home.home() / "Library/Preferences";
    auto suite = folder / "com.tarnwick.halvane.settings.plist";
    std::filesystem::create_directories(folder);
    // Turns a string of hex digit pairs into raw bytes; a trailing odd digit is dropped by the i +
    // 1 bound.
    auto hex = [](std::string_view text) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2)
            bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
        return bytes;
    };
    // A NUL inside a UTF-16 key, as another program wrote it.
    auto nulKey = hex("62706c6973743030d101026200e900001001080b10000000000000010100000000000000"
                      "0300000000000000000000000000000012");
    // Binary mode writes the bytes exactly as decoded.
    std::ofstream(suite, std::ios::binary) << nulKey;
    // With this suite in place, both commands must still succeed and print something.
    for (const char* command : {"help", "list"}) {
        auto run = home.run({command, "--lang", "en"});
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_FALSE(run.out.empty()) << command;
    }
    // Comparing the file byte for byte afterwards shows the runs did not rewrite or truncate a
    // suite they could not read.
    std::ifstream in(suite, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), nulKey);
    // A FIFO in its place is not waited on.
    std::filesystem::remove(suite);
    // A named pipe with no writer now sits at the suite path. Opening such a pipe for reading
    // normally blocks, so a finished run with status 0 shows the tool does not wait on it.
    ASSERT_EQ(::mkfifo(suite.c_str(), 0600), 0);
    auto run = home.run({"list", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines()[0], "[1] Built-in Panel  (Built-in/main)");
}

// An empty displays array is not an error: the status is 0 and nothing at all is printed.
TEST(ListE2E, EmptyRigListsNothing) {
    CliHome home(json{{"displays", json::array()}});
    auto run = home.run({"list", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace halvane::test::list_e2e

namespace halvane::test::list_e2e {
namespace {

// Withholding this entry point makes the current mode come from the public list. The id prefix
// changes from cgs: to cg: and the dpi column disappears.
TEST(ListE2E, WithoutThePrivateTableModesComeFromThePublicList) {
    auto rig = defaultRig();
    rig["system"]["withheldEntryPoints"] = {"CGSGetNumberOfDisplayModes"};
    CliHome home(rig);
    auto run = home.run({"list", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines()[2], "      current mode #cg:2: 1512 × 982  HiDPI 2x → 3024 × 1964  120 Hz");
    // The CoreDisplay framework missing: external displays are of unknown type.
    rig["system"]["withheldLibraries"] = {"CoreDisplay"};
    home.writeRig(rig);
    run = home.run({"list", "--lang", "en"});
    EXPECT_EQ(run.lines()[3], "[2] Orrin Studio 27 4K  (Unknown)");
    EXPECT_NE(home.readFile("Library/Logs/Halvane/halvane.log").find(
                  "DEBUG dlopen failed for /System/Library/Frameworks/CoreDisplay.framework/CoreDisplay: "),
              std::string::npos);
}

}  // namespace
}  // namespace halvane::test::list_e2e
