#pragma once
// What the command tests against a headless Wayland compositor (GNOME's and
// KDE's) share: a display's line of `list`, and a command whose standard input
// stays open.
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

}  // namespace halvane::test
