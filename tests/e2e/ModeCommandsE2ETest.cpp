// modes, set-mode, rotate-probe and rotate through the real binary, on the
// default rig (display 2 is the 4K monitor at cgs:5; its turns show after
// half a second).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "os/PropertyListFile.h"
#include "support/Cli.h"

namespace halvane::test::mode_commands_e2e {
namespace {

using nlohmann::json;

// Each test gets its own CliHome built from the default rig, so rig edits, the suite file and the
// call trace never leak between tests; the helpers below read that home after a run.
class ModeCommandsE2E : public testing::Test {
protected:
    ModeCommandsE2E() : home_(defaultRig()) {}
    // Indexes the rig's displays array from zero, so display(1) is the monitor addressed as "2" on
    // the command line and display(2) the one addressed as "3".
    json display(int index) const { return home_.rig()["displays"][index]; }

    // Creates the Preferences folder first because an ofstream does not create folders, then
    // replaces any existing suite with one holding only rememberPerDisplay set to true.
    void rememberingOn() const {
        std::filesystem::create_directories(home_.home() / "Library/Preferences");
        std::ofstream(home_.home() / kSuite) << os::encodePropertyList(os::PropertyDictionary{{"rememberPerDisplay", true}});
    }
    // The remembered record of the 4K monitor, or null.
    json remembered() const {
        // A missing or undecodable suite, a top level that is not a dictionary, or a
        // displayPreferences entry that is absent or not bytes all give null; bytes that are not
        // JSON make json::parse throw and fail the test.
        auto suite = os::decodePropertyList(home_.readFile(kSuite));
        if (!suite || !suite->get<os::PropertyDictionary>()) return nullptr;
        const auto& dict = *suite->get<os::PropertyDictionary>();
        auto stored = dict.find("displayPreferences");
        if (stored == dict.end() || !stored->second.get<os::Bytes>()) return nullptr;
        const auto& bytes = *stored->second.get<os::Bytes>();
        auto records = json::parse(std::string(bytes.begin(), bytes.end()));
        auto d = display(1);
        // The record key is vendor, model and serial in decimal joined by hyphens, taken from the
        // rig so it always matches display(1).
        auto key = fmt::format("{}-{}-{}", d["vendor"].get<std::uint32_t>(), d["model"].get<std::uint32_t>(),
                               d["serial"].get<std::uint32_t>());
        // json(nullptr) gives both branches the json type; an absent key is null, not an empty
        // object.
        return records.contains(key) ? records[key] : json(nullptr);
    }
    // A run and how long it took on the real clock.
    std::pair<test::Run, std::chrono::steady_clock::duration> timed(const std::vector<std::string>& args) const {
        // steady_clock measures the whole run, including any waiting the command does, without
        // being moved by wall-clock changes.
        auto start = std::chrono::steady_clock::now();
        auto run = home_.run(args);
        return {run, std::chrono::steady_clock::now() - start};
    }
    // Relative to the test home; remembered() reads it through home_.readFile.
    static constexpr const char* kSuite = "Library/Preferences/com.tarnwick.halvane.settings.plist";
    CliHome home_;
};

TEST_F(ModeCommandsE2E, ModesListsTheCuratedFiveOrEveryModeWithTheCurrentOneMarked) {
    // The curated listing is a header plus five mode lines, hence six lines.
    auto curated = home_.run({"modes", "2", "--lang", "en"});
    EXPECT_EQ(curated.status, 0);
    ASSERT_EQ(curated.lines().size(), 6u);
    EXPECT_EQ(curated.lines()[0], "Orrin Studio 27 4K — 5 modes (recommended)");

    auto all = home_.run({"modes", "2", "--all", "--lang", "en"});
    EXPECT_EQ(all.status, 0);
    auto lines = all.lines();
    // With --all it is the header plus 21 mode lines, hence 22.
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[0], "Orrin Studio 27 4K — 21 modes (all)");
    // The current mode is the only line prefixed " →"; unmarked lines start with three spaces, as
    // the cgs:20 line below shows.
    auto marked = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(" →"); });
    EXPECT_EQ(marked, 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), " → #cgs:5  1920 × 1080  HiDPI 2x → 3840 × 2160  60 Hz  163 dpi"),
              lines.end());
    // Never shown: listed, unmarked, not for the desktop.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "   #cgs:20  720 × 480  1x  60 Hz  54 dpi  [not for desktop]"),
              lines.end());

    // Only the header and the not-for-desktop tag are translated; the mode figures are printed the
    // same in both languages.
    auto chinese = home_.run({"modes", "2", "--all", "--lang", "zh"});
    EXPECT_EQ(chinese.lines()[0], "Orrin Studio 27 4K — 21 个模式（全部）");
    EXPECT_EQ(chinese.lines().back(), "   #cgs:20  720 × 480  1x  60 Hz  54 dpi  [非桌面]");
}

TEST_F(ModeCommandsE2E, SetModeRefusesAnUnknownModeAndSwitchesWithoutAUsableRevert) {
    // cgs:999 is not a mode of this display, so the command stops with the usage text and status
    // 1.
    auto unknown = home_.run({"set-mode", "2", "cgs:999", "--lang", "en"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "Usage: halvanectl set-mode <disp> <modeID>   (modeID looks like cgs:3)\n");
    EXPECT_EQ(home_.run({"set-mode", "2", "--lang", "zh"}).out,
              "用法: halvanectl set-mode <屏> <modeID>   (modeID 形如 cgs:3)\n");
    // Neither refused call reached the system: the trace is still empty after both.
    EXPECT_TRUE(home_.trace().empty());

    // "abc" is not a usable revert time, so the switch still happens, status is 0 and no revert
    // follows: the mode stays at cgs:3.
    auto abc = home_.run({"set-mode", "2", "cgs:3", "--revert", "abc", "--lang", "en"});
    EXPECT_EQ(abc.status, 0);
    EXPECT_EQ(abc.out, "Switched to 2560 × 1440  HiDPI 2x → 5120 × 2880  50 Hz  163 dpi\n");
    EXPECT_EQ(display(1)["currentMode"], 3);
    // Nothing is stored because this test never turned rememberPerDisplay on.
    EXPECT_EQ(remembered(), nullptr);  // remembering is off
}

TEST_F(ModeCommandsE2E, SetModeRevertFiveVerifiesThenSwitchesBack) {
    rememberingOn();
    // With --revert 5 the command switches, verifies the new mode, waits and switches back, so the
    // run takes at least 5000 ms.
    auto [run, elapsed] = timed({"set-mode", "2", "cgs:3", "--revert", "5", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "Switched to 2560 × 1440  HiDPI 2x → 5120 × 2880  50 Hz  163 dpi\n"
              "Verified: now 2560 × 1440  HiDPI 2x → 5120 × 2880  50 Hz  163 dpi  ✓ match\n"
              "Reverted to 1920 × 1080  HiDPI 2x → 3840 × 2160  60 Hz  163 dpi\n");
    EXPECT_GE(elapsed, std::chrono::milliseconds(5000));
    EXPECT_EQ(display(1)["currentMode"], 5);
    EXPECT_EQ(remembered(), nullptr);  // only a mode that stays is remembered
    auto trace = home_.trace();
    // Two successful system calls ("-> 0"): the switch to cgs:3 and the switch back to cgs:5.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& l) { return l.ends_with("-> 0"); }), 2);
}

TEST_F(ModeCommandsE2E, RotateKeepsAtOnceWhenStandardInputIsEmpty) {
    rememberingOn();
    // Standard input is empty, so the program keeps the turn at once instead of waiting out the 15
    // s window; the run must finish within 10 s.
    auto [run, elapsed] = timed({"rotate", "2", "90", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "Rotating Orrin Studio 27 4K → 90° …\n"
              "Done. Press Enter within 15s to keep, otherwise it reverts to Standard.\n"
              "Kept.\n");
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(display(1)["rotation"], 90);
    // A 90° turn swaps the bounds: the 1920 × 1080 desktop becomes 1080 wide and 1920 high.
    EXPECT_EQ(display(1)["bounds"]["width"], 1080);
    EXPECT_EQ(display(1)["bounds"]["height"], 1920);
    // Exactly one rotation call, and it succeeded.
    EXPECT_EQ(home_.trace(), std::vector<std::string>{"SLSSetDisplayRotation display=2 degrees=90 -> 0"});
    // Unlike a reverted mode, a kept rotation is stored because remembering is on.
    EXPECT_EQ(remembered()["rotation"], 90);

    // The turn persists: the next run sees it, and turning to it again asks nothing.
    EXPECT_EQ(home_.run({"rotate-probe", "2", "--lang", "zh"}).out, "旋转通道 可用（驱动接受了请求）  当前 90°\n");
    // The display already stands at 90°, so this run makes no rotation call and still reports
    // Kept.
    auto again = home_.run({"rotate", "2", "90", "--lang", "en"});
    ASSERT_FALSE(again.lines().empty()) << again.err;
    EXPECT_EQ(again.lines().back(), "Kept.");
    // The trace accumulates across runs: the first rotate plus the probe's call make two, so the
    // second rotate added none.
    EXPECT_EQ(home_.trace().size(), 2u);  // the probe's call only
}

TEST_F(ModeCommandsE2E, RotateRefusesOtherAnglesAndReportsARefusingDisplay) {
    // Each angle outside 0, 90, 180 and 270, a negative one and a word are all refused with the
    // usage line.
    for (const char* angle : {"45", "-90", "ninety"}) {
        auto run = home_.run({"rotate", "2", angle, "--lang", "en"});
        EXPECT_EQ(run.status, 1) << angle;
        EXPECT_EQ(run.out, "Usage: halvanectl rotate <disp> <0|90|180|270>\n") << angle;
    }
    // A missing angle is refused as well.
    EXPECT_EQ(home_.run({"rotate", "2"}).status, 1);

    auto rig = home_.rig();
    // The rig makes display 3 refuse rotation by setting its rotationStatus to 1000.
    rig["displays"][2]["rotationStatus"] = 1000;
    home_.writeRig(rig);
    auto refused = home_.run({"rotate", "3", "180", "--lang", "en"});
    // A refusal by the display is reported, not treated as a usage error, so the status stays 0.
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out,
              "Rotating Kestrel QHD 27 → 180° …\n"
              "Failed: this display refuses rotation requests.\n");
    EXPECT_EQ(home_.run({"rotate-probe", "3", "--lang", "en"}).out,
              "Rotation channel unavailable (driver refused)  now Standard\n");
    // The refused turn leaves display 3 at 0°.
    EXPECT_EQ(display(2)["rotation"], 0);
}

}  // namespace
}  // namespace halvane::test::mode_commands_e2e
