// Which machine the program drives: the desktop it runs on when one answers,
// else the simulated desk with one line that says so; HALVANE_MACHINE chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/Cli.h"
#include "support/Process.h"

namespace halvane::test::machine_choice_e2e {
namespace {

TEST(MachineChoiceE2E, WithoutADesktopTheSimulatedDeskAndOneLineThatSaysSo) {
    CliHome home(defaultRig());
    struct Case {
        std::map<std::string, std::string> env;
        std::string err;
    } cases[] = {
        {{{"HALVANE_MACHINE", ""}},
         "halvanectl: no desktop session found (DISPLAY is not set); using the simulated desk. Set HALVANE_MACHINE=rig "
         "to choose it without this line, or HALVANE_MACHINE=x11, gnome or kde to drive a desktop.\n"},
        {{{"HALVANE_MACHINE", ""}, {"DISPLAY", ":987"}},
         "halvanectl: no desktop session found (no X server answers at DISPLAY); using the simulated desk. Set "
         "HALVANE_MACHINE=rig to choose it without this line, or HALVANE_MACHINE=x11, gnome or kde to drive a desktop.\n"},
        {{{"HALVANE_MACHINE", "rig"}}, ""},
        {{{"HALVANE_MACHINE", "Rig"}, {"DISPLAY", ":987"}}, ""},
    };
    for (const auto& c : cases) {
        auto run = home.run({"list", "--lang", "en"}, c.env);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.lines().at(0), "[1] Built-in Panel  (Built-in/main)");
    }
    auto zh = home.run({"list", "--lang", "zh"}, {{"HALVANE_MACHINE", ""}});
    EXPECT_EQ(zh.err,
              "halvanectl: 没有找到桌面会话（没有设置 DISPLAY），使用模拟的桌面。设 HALVANE_MACHINE=rig 选择它并不再提示，或设 "
              "HALVANE_MACHINE=x11、gnome 或 kde 驱动桌面。\n");
}

TEST(MachineChoiceE2E, AnUnknownMachineIsRefusedWithTheOnesThereAre) {
    CliHome home(defaultRig());
    auto run = home.run({"list"}, {{"HALVANE_MACHINE", "wayland"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "halvanectl: HALVANE_MACHINE names no machine this program drives: \"wayland\" (use rig, x11, gnome or kde)\n");
    EXPECT_EQ(run.out, "");
}

// The Linux machine opens a module per desktop when it is chosen: a program
// installed without its desktop's module says so in one line; with it, the
// module loads from beside the machine's library (and here finds no X server).
TEST(MachineChoiceE2E, ADesktopsModuleIsOpenedFromBesideTheMachinesLibrary) {
    namespace fs = std::filesystem;
    const fs::path built = HALVANECTL;
    auto folder = scratchFolder("halvane-modules");
    fs::copy_file(built, folder / "halvanectl");
    fs::copy_file(built.parent_path() / "libhalvanehost.so", folder / "libhalvanehost.so");
    const std::map<std::string, std::string> env{
        {"HALVANE_MACHINE", "x11"}, {"DISPLAY", ":987"}, {"HOME", folder.string()}};
    struct Case {
        bool withModule;
        std::string said;
    } cases[] = {
        {false, "halvanectl: the Linux machine's x11 module does not load: "},
        {true, "halvanectl: cannot open the X display \":987\" named by DISPLAY\n"},
    };
    for (const auto& c : cases) {
        if (c.withModule) fs::copy_file(built.parent_path() / "libhalvanehost-x11.so", folder / "libhalvanehost-x11.so");
        auto run = runProgram({(folder / "halvanectl").string(), "list"}, env);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(c.said)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace halvane::test::machine_choice_e2e
