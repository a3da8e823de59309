// The inspection commands through the real binary: compat, log and name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/Cli.h"

namespace halvane::test {
namespace {

using nlohmann::json;

TEST(InspectionE2E, CompatOnTheDefaultRigIsAllClear) {
    CliHome home;
    auto run = home.run({"compat", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 18u) << run.out;
    EXPECT_EQ(lines[0], "✅  macOS                                   26.1.0 (25B78)");
    EXPECT_EQ(lines[3], "✅  CGSGetDisplayModeDescriptionOfLength    HiDPI mode list");
    // Names of 38 and 39 characters are followed by exactly two spaces.
    EXPECT_EQ(lines[11], "✅  CoreDisplay_DisplayCreateInfoDictionary  display identity");
    EXPECT_EQ(lines[16], "");
    EXPECT_EQ(lines[17], "All clear — every channel Halvane depends on is available on this machine.");
}

TEST(InspectionE2E, CompatCountsWhatIsMissingAndStillSucceeds) {
    auto rig = defaultRig();
    rig["system"]["osVersion"] = "25.6.0";
    rig["system"]["withheldEntryPoints"] = {"SLSSetDisplayRotation", "IOAVServiceReadI2C"};
    CliHome home(rig);
    auto run = home.run({"compat", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 18u) << run.out;
    EXPECT_EQ(lines[0], "❌  macOS                                   25.6.0 — below the supported floor of 26.0");
    EXPECT_EQ(lines[7], "❌  SLSSetDisplayRotation                   missing — rotation unavailable");
    EXPECT_EQ(lines[17], "3 unavailable. The matching features degrade rather than crash — paste this output into an issue.");
    EXPECT_EQ(home.run({"compat", "--lang", "zh"}).lines()[17],
              "3 项不可用。对应功能会自动降级，不会崩溃；把这份输出贴进 issue 即可。");
}

TEST(InspectionE2E, LogTailsTheSharedLogFile) {
    CliHome home;
    auto path = home.home() / "Library/Logs/Halvane/halvane.log";
    auto run = home.run({"log", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "No log yet: " + path.string() + "\n");
    EXPECT_EQ(home.run({"log", "--lang", "zh"}).out, "还没有日志：" + path.string() + "\n");

    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "one\ntwo\nthree\n";
    std::string footer = "— " + path.string() + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"log"}, "one\ntwo\nthree\n\n" + footer},
        {{"log", "abc"}, "one\ntwo\nthree\n\n" + footer},
        {{"log", "0"}, "\n" + footer},
        {{"log", "1"}, "\n" + footer},
        {{"log", "2"}, "three\n\n" + footer},
        {{"log", "+2"}, "three\n\n" + footer},
        // A negative count counts from the end, as tail does.
        {{"log", "-2"}, "three\n\n" + footer},
        {{"log", "-9223372036854775808"}, "one\ntwo\nthree\n\n" + footer},
        {{"log", "99999999999999999999"}, "one\ntwo\nthree\n\n" + footer},
    };
    for (const auto& c : cases) {
        run = home.run(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    }
}

TEST(InspectionE2E, NameShowsSetsAndRestores) {
    CliHome home;
    const std::string key = "11892-9270-0";
    auto run = home.run({"name", "3", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Kestrel QHD 27  (" + key + ")\n");

    run = home.run({"name", "3", "  Desk Left  ", "--lang", "en"});
    EXPECT_EQ(run.out, "Renamed to “  Desk Left  ”\n");
    run = home.run({"name", "3", "--lang", "en"});
    EXPECT_EQ(run.out, "  Desk Left    (" + key + ")\nCustom name:   Desk Left   (pass - to restore the system name)\n");
    EXPECT_EQ(home.run({"name", "Desk", "--lang", "zh"}).lines()[1], "自定义名称：  Desk Left  （用 - 恢复系统名称）");

    // A blank name is dropped by the store; the message is printed all the same.
    EXPECT_EQ(home.run({"name", "3", " \t ", "--lang", "en"}).out, "Renamed to “ \t ”\n");
    EXPECT_EQ(home.run({"name", "3", "--lang", "en"}).out, "Kestrel QHD 27  (" + key + ")\n");

    home.run({"name", "3", "Desk"});
    EXPECT_EQ(home.run({"name", "3", "-", "--lang", "en"}).out, "System name restored\n");
    EXPECT_EQ(home.run({"name", "3", "-", "--lang", "zh"}).out, "已恢复系统名称\n");
    EXPECT_EQ(home.run({"name", "3", "--lang", "en"}).out, "Kestrel QHD 27  (" + key + ")\n");

    run = home.run({"name", "nothing-like-it", "--lang", "en"});
    EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace halvane::test
