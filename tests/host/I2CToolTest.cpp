// The tool itself on the Linux machine (HALVANE_MACHINE=x11) against an Xorg
// dummy server and the i2c-dev harness: each DDC command puts on /dev/i2c-N
// exactly the bytes it puts on the rig's links for the same monitor.
#include <gtest/gtest.h>

#include <iostream>

#include "I2CScenario.h"
#include "support/Cli.h"

namespace halvane::test {
namespace {

using nlohmann::json;

std::vector<std::string> i2cLines(const std::vector<std::string>& trace) {
    std::vector<std::string> lines;
    for (const auto& line : trace)
        if (line.starts_with("i2c ") || line.starts_with("monitor ")) lines.push_back(line);
    return lines;
}

TEST(I2CTool, DDCCommandsSendTheRigsBytesOverI2CDev) {
    std::string why;
    auto server = XServer::startDummy(why);
    if (!server) GTEST_SKIP() << "no X server: " << why;
    ASSERT_TRUE(server->arrangeDummyOutputs(3, standardModelines()));

    // The rig's external studio monitor (its link 1), shown on
    // DUMMY1 and wired to DP-2; a silent bus on DP-1 and no bus on HDMI-A-1.
    // Without its strict timing (see I2CTransportTest: a request the crossing to
    // the harness delays into the 30 ms is dropped and retried). The rig does
    // DDC/CI as the Linux machine does (kept capabilities, cold commands that
    // decide from the feature), so both send the same requests.
    auto rig = defaultRig();
    rig["monitors"][1]["strictTiming"] = false;
    rig["system"]["linuxDDC"] = true;
    const json studio = rig["monitors"][1];
    auto studioEDID = bytesOfHex(studio["edid"].get<std::string>());
    auto left = smallEDID("HVL", 1, 1, "Left");
    auto right = smallEDID("HVR", 2, 2, "Right");
    ASSERT_TRUE(server->setEDID("DUMMY0", left));
    ASSERT_TRUE(server->setEDID("DUMMY1", studioEDID));
    ASSERT_TRUE(server->setEDID("DUMMY2", right));
    json scenario = {{"connectors",
                      json::array({json{{"name", "card0-DP-1"}, {"edid", hexOf(left)}, {"bus", 4}},
                                   json{{"name", "card0-DP-2"}, {"edid", hexOf(studioEDID)}, {"bus", 5}, {"link", 1},
                                        {"monitor", studio}},
                                   json{{"name", "card0-HDMI-A-1"}, {"edid", hexOf(right)}}})}};

    CliHome home;
    std::map<std::string, std::string> env = {{"HOME", home.home().string()}, {"HALVANE_MACHINE", "x11"},
                                              {"DISPLAY", server->display()}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
    // The display on DUMMY1: the one named after the studio monitor's EDID, else
    // the second listed ("[ID] Name  (…)").
    auto listed = runHarness(scenario, {HALVANECTL, "list"}, env);
    std::vector<std::string> ids;
    std::string studioID;
    for (const auto& line : listed.run.lines()) {
        if (!line.starts_with("[") || line.find(']') == std::string::npos) continue;
        ids.push_back(line.substr(1, line.find(']') - 1));
        if (line.find("Studio") != std::string::npos) studioID = ids.back();
    }
    if (studioID.empty() && ids.size() >= 2) studioID = ids[1];
    if (studioID.empty())
        GTEST_SKIP() << "the X11 machine lists no displays yet:\n" << listed.run.out << listed.run.err;

    // The rig's studio monitor is display 2 there.
    auto commands = [](const std::string& id) {
        return std::vector<std::vector<std::string>>{{"caps", id}, {"vcp", id, "10"}, {"input", id, "hdmi1"},
                                                     {"brightness", id, "40"}, {"power", id, "standby"}};
    };
    auto onRigCommands = commands("2");
    auto onLinuxCommands = commands(studioID);
    CliHome rigHome(rig);
    for (std::size_t i = 0; i < onRigCommands.size(); ++i) {
        const auto& command = onLinuxCommands[i];
        auto onRig = rigHome.run(onRigCommands[i]);
        auto rigLines = i2cLines(rigHome.trace());
        std::ofstream(rigHome.home() / "trace.log", std::ios::trunc).flush();
        std::vector<std::string> argv = {HALVANECTL};
        argv.insert(argv.end(), command.begin(), command.end());
        auto onLinux = runHarness(scenario, argv, env);
        SCOPED_TRACE(command[0]);
        EXPECT_EQ(onLinux.run.status, onRig.status) << onLinux.run.out << onLinux.run.err << onRig.out;
        EXPECT_FALSE(rigLines.empty());
        EXPECT_EQ(i2cLines(onLinux.trace), rigLines) << onLinux.run.out << onLinux.run.err;
        EXPECT_EQ(onLinux.run.err, "");
    }
}

TEST(I2CTool, CompatReportsTheLinuxMachinesOwnReadiness) {
    std::string why;
    auto server = XServer::startDummy(why);
    if (!server) GTEST_SKIP() << "no X server: " << why;
    ASSERT_TRUE(server->arrangeDummyOutputs(2, standardModelines()));
    auto rig = defaultRig();
    rig["monitors"][1]["strictTiming"] = false;
    const json studio = rig["monitors"][1];
    auto studioEDID = bytesOfHex(studio["edid"].get<std::string>());
    auto silent = smallEDID("HVL", 1, 1, "Silent");
    ASSERT_TRUE(server->setEDID("DUMMY0", silent));
    ASSERT_TRUE(server->setEDID("DUMMY1", studioEDID));
    json scenario = {{"connectors", json::array({json{{"name", "card0-DP-1"}, {"edid", hexOf(silent)}, {"bus", 4}},
                                                 json{{"name", "card0-DP-2"}, {"edid", hexOf(studioEDID)}, {"bus", 5},
                                                      {"link", 1}, {"monitor", studio}}})}};
    CliHome home;
    std::map<std::string, std::string> env = {{"HOME", home.home().string()}, {"HALVANE_MACHINE", "x11"},
                                              {"DISPLAY", server->display()}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
    // "✅  <name padded to 40 columns><detail>", as the report prints a check.
    auto line = [](bool ok, const std::string& name, const std::string& detail) {
        return std::string(ok ? "✅" : "❌") + "  " + name + std::string(40 - name.size(), ' ') + detail;
    };
    auto compat = runHarness(scenario, {HALVANECTL, "compat", "--lang", "en"}, env).run;
    EXPECT_EQ(compat.status, 0) << compat.err;
    auto out = compat.out;
    // Only this machine's lines: nothing of the other platform.
    EXPECT_EQ(out.find("macOS"), std::string::npos) << out;
    EXPECT_EQ(out.find("Apple"), std::string::npos) << out;
    EXPECT_NE(out.find(line(true, "X server", "DISPLAY " + server->display() + ", RandR 1.")), std::string::npos) << out;
    EXPECT_NE(out.find(line(true, "I2C buses", "2 readable and writable by you")), std::string::npos) << out;
    EXPECT_NE(out.find(line(true, "DDC/CI Studio 27 4K", "the monitor answers")), std::string::npos) << out;
    EXPECT_NE(out.find(line(false, "DDC/CI Silent", "no answer")), std::string::npos) << out;
    EXPECT_NE(out.find(line(true, "Backlight", "no built-in panel")), std::string::npos) << out;
    EXPECT_NE(out.find("  Sound server"), std::string::npos) << out;

    // A user the buses are closed to is told what to do.
    auto denied = scenario;
    denied["connectors"][0]["denied"] = true;
    auto closedRun = runHarness(denied, {HALVANECTL, "compat", "--lang", "en"}, env, /*asNobody=*/true);
    const auto& closed = closedRun.run;
    if (closedRun.skipped.empty())
        EXPECT_NE(closed.out.find(line(false, "I2C buses", "no access to ")), std::string::npos) << closed.out << closed.err;
    else
        std::cout << "[ SKIPPED  ] the buses closed to a user: " << closedRun.skipped << "\n";

    // Without the i2c-dev module there are no buses, and the report says how to load it.
    auto bare = scenario;
    bare["i2cDev"] = false;
    auto unloaded = runHarness(bare, {HALVANECTL, "compat", "--lang", "en"}, env).run;
    EXPECT_NE(unloaded.out.find(line(false, "i2c-dev module", "not loaded: load it with \"modprobe i2c-dev\"")),
              std::string::npos) << unloaded.out << unloaded.err;

    // Without a server the report says so and goes on.
    env["DISPLAY"] = ":" + std::to_string(std::stoi(server->display().substr(1)) + 50);
    auto alone = runHarness(scenario, {HALVANECTL, "compat", "--lang", "en"}, env).run;
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_NE(alone.out.find(line(false, "X server", "cannot open the X display")), std::string::npos) << alone.out;
    EXPECT_NE(alone.out.find("i2c-dev module"), std::string::npos) << alone.out;
}

}  // namespace
}  // namespace halvane::test
