#pragma once
// What the command tests against a headless Wayland compositor (GNOME's and
// KDE's) share: a display's line of `list`, and a command whose standard input
// stays open.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/Cli.h"
#include "support/Process.h"

namespace halvane::test {

// The line `list` shows for a display; empty when it shows none.
inline std::string listedLine(const Run& list, const std::string& id) {
    for (const auto& l : list.lines())
        if (l.starts_with("[" + id + "]")) return l;
    return {};
}

// Starts a command on the compositor's session (`env`, HALVANE_MACHINE
// `machine`) whose standard input stays open, without a line, for `seconds`;
// its output goes to .waiting in the home folder, its errors to
// .waiting-errors.
inline pid_t spawnWaiting(std::map<std::string, std::string> env, const std::string& machine, const CliHome& home,
                          const std::vector<std::string>& args, int seconds) {
    env["HALVANE_MACHINE"] = machine;
    env["HOME"] = home.home().string();
    env["LANG"] = "C.UTF-8";
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) env[xdg] = "";
    std::string command = "sleep " + std::to_string(seconds) + " | \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"sh", "-c", command, HALVANECTL};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnProgram(argv, env, home.home() / ".waiting", home.home() / ".waiting-errors");
}

using CliRunner = std::function<Run(const std::vector<std::string>&)>;

// A desktop that takes no software curves: the display (without DDC/CI) has
// no channel, and dimming or warming it is refused in one line, status 1,
// with the error document under --json.
inline void expectNoSoftwareDimming(const CliRunner& cli, const std::string& id) {
    constexpr const char* kLine = "software dimming is not available on this desktop\n";
    auto reading = cli({"brightness", id, "--json"});
    EXPECT_NE(reading.out.find(R"("channel":"none")"), std::string::npos) << reading.out;
    for (const auto& args : std::vector<std::vector<std::string>>{{"brightness", id, "40"}, {"warmth", id, "30"}, {"warmth", id}}) {
        auto run = cli(args);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.out, kLine) << args[0];
        auto json = cli([&] { auto a = args; a.push_back("--json"); return a; }());
        EXPECT_EQ(json.status, 1);
        EXPECT_NE(json.out.find(R"("code":"unavailable")"), std::string::npos) << json.out;
    }
    for (const char* report : {"diag", "details"}) {
        auto run = cli({report});
        EXPECT_EQ(run.out.find("Software"), std::string::npos) << run.out;
    }
}

// `hidpi` names the desktop's scaled modes instead, status 1, for each action,
// and writes nothing.
inline void expectHiDPIRefused(const CliRunner& cli, const std::string& id, const std::string& desktop) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"hidpi", id}, {"hidpi", id, "install"}, {"hidpi", id, "remove"}}) {
        auto run = cli(args);
        EXPECT_EQ(run.status, 1) << args.back();
        EXPECT_EQ(run.out, desktop + " reads no HiDPI override files: its scaled modes are listed by `modes <display> --all` "
                                     "and chosen with `set-mode`\n")
            << args.back();
        EXPECT_EQ(run.out.find("osascript"), std::string::npos);
    }
}

// The compositor's two virtual outputs come without an EDID: each has a key of
// its own (told apart by its connector wherever the compositor states one
// identity for both), and a name given to one stays with it.
inline void expectOwnKeysAndNames(const CliRunner& cli, const std::vector<std::string>& ids) {
    auto listed = nlohmann::json::parse(cli({"list", "--json"}).out)["displays"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_NE(listed[0]["key"], listed[1]["key"]);
    for (const auto& d : listed) {
        EXPECT_TRUE(d.contains("connector")) << d;
        if (d.contains("twin")) {
            EXPECT_TRUE(d["key"].get<std::string>().ends_with("@" + d["connector"].get<std::string>())) << d;
        }
    }
    ASSERT_EQ(cli({"name", ids[1], "Right one"}).status, 0);
    auto list = cli({"list"});
    EXPECT_NE(listedLine(list, ids[1]).find("Right one"), std::string::npos) << list.out;
    EXPECT_EQ(listedLine(list, ids[0]).find("Right one"), std::string::npos) << list.out;
    ASSERT_EQ(cli({"name", ids[1], "-"}).status, 0);
}

}  // namespace halvane::test
