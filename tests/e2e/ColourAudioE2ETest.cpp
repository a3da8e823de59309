// color, audio and updatecheck through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/Cli.h"

namespace halvane::test::colour_audio_e2e {
namespace {

using nlohmann::json;

// A profile entry in the rig's ColorSync key layout, with the URL and description the test
// chooses.
json profile(const std::string& url, const std::string& description) {
    return {{"kColorSyncProfileClass", "mntr"}, {"kColorSyncProfileURL", url}, {"kColorSyncProfileDescription", description}};
}

// The installed list is headed by its count. sRGB sorts before Wide Gamut, so the ordering ignores
// case.
TEST(ColourE2E, ListsTheCurrentAndInstalledProfiles) {
    CliHome home(defaultRig());
    auto run = home.run({"color", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "Current: Built-in Panel\n"
              "Installed display profiles (4):\n"
              "  Built-in Panel\n"
              "  Orrin Studio 27 4K\n"
              "  sRGB IEC61966-2.1\n"
              "  Wide Gamut RGB\n");
    // Without a ColorSync entry the colour space names the profile.
    EXPECT_EQ(home.run({"color", "3", "--lang", "zh"}).lines()[0], "当前：SRGB");
    // The Chinese header carries the same count.
    EXPECT_EQ(home.run({"color", "3", "--lang", "zh"}).lines()[1], "已安装的显示器配置文件（4）：");
}

TEST(ColourE2E, ADisplayWithoutEntryOrColourSpaceShowsADash) {
    auto rig = defaultRig();
    // displays[2] is display 3, which took its name from its colour space above. With that cleared
    // as well, only a dash is left to show.
    rig["displays"][2]["colorSpace"] = nullptr;
    CliHome home(rig);
    EXPECT_EQ(home.run({"color", "3"}).lines()[0], "Current: —");
}

TEST(ColourE2E, ANameAppliesTheFirstSortedProfileContainingIt) {
    auto rig = defaultRig();
    // Display is listed second but sorts before Display P3, so DISPLAY, which both contain when
    // case is ignored, applies it.
    rig["colorProfiles"] = {profile("file:///P/Display%20P3.icc", "Display P3"), profile("file:///P/Display.icc", "Display"),
                            profile("file:///P/Studio.icc", "Studio Ü")};
    CliHome home(rig);
    auto run = home.run({"color", "1", "DISPLAY"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Applied: Display\n");
    // The assignment is stored as the profile's URL under key "1" of the display's ColorSync
    // custom profiles, and color then reports it as current.
    EXPECT_EQ(home.rig()["displays"][0]["colorSync"]["customProfiles"]["1"], "file:///P/Display.icc");
    EXPECT_EQ(home.run({"color", "1"}).lines()[0], "Current: Display");
    EXPECT_EQ(home.run({"color", "1", "p3", "--lang", "zh"}).out, "已应用：Display P3\n");
    // Lower-casing is Unicode's, not ASCII's.
    EXPECT_EQ(home.run({"color", "1", "STUDIO Ü"}).out, "Applied: Studio Ü\n");

    // Each miss exits 1, and so does an empty name.
    for (auto [args, out] : {std::pair{std::vector<std::string>{"color", "1", "nothing"}, "No matching profile\n"},
                             std::pair{std::vector<std::string>{"color", "1", ""}, "No matching profile\n"},
                             std::pair{std::vector<std::string>{"color", "1", "x", "--lang", "zh"}, "没有匹配的配置文件\n"}}) {
        auto refused = home.run(args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, out);
    }
}

TEST(ColourE2E, ARefusedAssignmentSaysSoWithStatusZero) {
    auto rig = defaultRig();
    rig["displays"][0]["colorSync"]["refusesCustomProfiles"] = true;
    CliHome home(rig);
    auto run = home.run({"color", "1", "srgb"});
    // A display that refuses custom profiles gives status 0 with a failure message, unlike a
    // missing match, which gives 1.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Failed to apply\n");
    EXPECT_EQ(home.run({"color", "1", "srgb", "--lang", "zh"}).out, "应用失败\n");
}

TEST(AudioE2E, ListsDevicesAndWhoOwnsTheVolumeKeys) {
    auto rig = defaultRig();
    rig["audioDevices"].push_back({{"id", 95}, {"name", "Odd"}, {"transport", 0x01020304}, {"outputStreams", {2}}});
    CliHome home(rig);
    auto run = home.run({"audio"});
    EXPECT_EQ(run.status, 0);
    // Each device line shows id, name, transport, kind and volume, and the current output is
    // marked. The added device's transport is not one the program names, so it prints as question
    // marks, with kind External device and a dash for volume.
    EXPECT_EQ(run.out,
              "[73] Built-in Speakers  transport=bltn  Built-in speakers  50%  <- current output\n"
              "[90] Kestrel QHD 27  transport=hdmi  Display  65%\n"
              "[95] Odd  transport=????  External device  —\n"
              "\n"
              "Volume keys: handed back to macOS (current output is Built-in Speakers, Built-in speakers)\n");
    EXPECT_EQ(home.run({"audio", "--lang", "zh"}).lines().back(), "音量键：交还 macOS（当前输出是 Built-in Speakers，内建扬声器）");

    // Making the display's audio the default output moves the marker and switches the volume keys
    // to taken over.
    rig["audio"]["defaultOutput"] = 90;
    home.writeRig(rig);
    auto owned = home.run({"audio"});
    EXPECT_EQ(owned.lines()[1], "[90] Kestrel QHD 27  transport=hdmi  Display  65%  <- current output");
    EXPECT_EQ(owned.lines().back(), "Volume keys: taken over (the current output is Kestrel QHD 27's speakers)");
    EXPECT_EQ(home.run({"audio", "--lang", "zh"}).lines().back(), "音量键：接管（当前输出是 Kestrel QHD 27 的扬声器）");
    EXPECT_EQ(home.run({"audio", "--lang", "zh"}).lines()[1], "[90] Kestrel QHD 27  transport=hdmi  显示器  65%  <- 当前输出");
}

TEST(AudioE2E, ADeviceNameCannotDriveTheTerminal) {
    auto rig = defaultRig();
    rig["audioDevices"].push_back(
        {{"id", 96}, {"name", "Speaker\x1b]0;owned\x07\n"}, {"transport", 0x626c7565}, {"outputStreams", {2}}});
    rig["audio"]["defaultOutput"] = 96;
    CliHome home(rig);
    auto run = home.run({"audio"});
    EXPECT_EQ(run.status, 0);
    // Control characters in the name are written as backslash escapes, in the list and in the
    // volume keys line, so no escape byte reaches the terminal.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[96] Speaker\\x1b]0;owned\\x07\\n  transport=blue"), std::string::npos) << run.out;
    EXPECT_EQ(run.lines().back(),
              "Volume keys: handed back to macOS (current output is Speaker\\x1b]0;owned\\x07\\n, Bluetooth)");
}

TEST(AudioE2E, NoDevicesPrintsOnlyTheVolumeKeysLine) {
    auto rig = defaultRig();
    rig.erase("audioDevices");
    rig.erase("audio");
    CliHome home(rig);
    auto run = home.run({"audio"});
    EXPECT_EQ(run.status, 0);
    // With no devices the list is empty, but the blank separator line still prints.
    EXPECT_EQ(run.out, "\nVolume keys: handed back to macOS (no output device could be identified)\n");
    EXPECT_EQ(home.run({"audio", "--lang", "zh"}).out, "\n音量键：交还 macOS（没有可识别的输出设备）\n");
}

// The self-test's check lines are the same in both languages; only the closing verdict differs.
const char* const kSelfTestChecks =
    "✅  sends exactly product, version, os\n"
    "✅  names this product\n"
    "✅  never sends machine\n"
    "✅  never sends serial\n"
    "✅  never sends edid\n"
    "✅  never sends displays\n"
    "✅  never sends order\n"
    "✅  never sends state\n"
    "✅  never sends user\n"
    "✅  1.10 is newer than 1.9, not older\n"
    "✅  1.1 is newer than 1.0\n"
    "✅  the same version is not an update\n"
    "✅  an older answer is not an update\n"
    "✅  an empty answer is not an update\n"
    "✅  off means no request\n"
    "✅  on means a request\n"
    "✅  a failed check is retried rather than parked for a day\n"
    "\n";

std::vector<std::string> selfTestSuites(const CliHome& home) {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error_code overload, a missing or unreadable Preferences folder yields an empty
    // list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(home.home() / "Library" / "Preferences", ec))
        if (entry.path().filename().string().starts_with("HalvaneSelfTest")) found.push_back(entry.path().filename());
    return found;
}

TEST(UpdateCheckE2E, SelfTestPassesWithoutNetworkAndLeavesNoSuite) {
    auto rig = defaultRig();
    // Were anything sent, the rig would answer and trace it.
    rig["http"] = {{"https://tarnwick.com/app/check", {{"status", 200}, {"body", R"({"version":"9.0.0"})"}}}};
    CliHome home(rig);
    auto run = home.run({"updatecheck"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(kSelfTestChecks) +
                           "All clear — the update check sends only the three things it says it does.\n");
    auto zh = home.run({"updatecheck", "--lang", "zh"});
    EXPECT_EQ(zh.status, 0);
    EXPECT_EQ(zh.out, std::string(kSelfTestChecks) + "全部通过 —— 更新检查只发它说好要发的三样东西。\n");
    // No trace entry begins with http, so nothing was requested even though the rig would have
    // answered with a newer version.
    for (const auto& line : home.trace()) EXPECT_FALSE(line.starts_with("http")) << line;
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / "Library" / "Preferences"));
    // The self-test leaves the Preferences folder in place but none of its own suites behind.
    EXPECT_EQ(selfTestSuites(home), std::vector<std::string>{});
}

TEST(UpdateCheckE2E, WithoutAPlaceForTheThrowawaySuiteTheChecksRunInMemory) {
    CliHome home(defaultRig());
    std::filesystem::create_directories(home.home() / "Library");
    // A plain file where the Preferences folder belongs leaves no place for the suite. The checks
    // still pass and the file is left untouched.
    std::ofstream(home.home() / "Library" / "Preferences") << "not a folder";
    auto run = home.run({"updatecheck"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(kSelfTestChecks) +
                           "All clear — the update check sends only the three things it says it does.\n");
    EXPECT_EQ(home.readFile("Library/Preferences"), "not a folder");
}

}  // namespace
}  // namespace halvane::test::colour_audio_e2e
