// Which machine the program drives: the desktop it runs on when one answers;
// outside any session the simulated desk, with one line that says so; a
// session whose display server does not answer is an error. HALVANE_MACHINE
// chooses. A machine that cannot reach its display server, or loses it, ends
// the run with one line and, with --json, the error document.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/Cli.h"
#include "support/Process.h"

namespace halvane::test::machine_choice_e2e {
namespace {

// Members in the order the program writes them.
using json = nlohmann::ordered_json;

constexpr const char* kFallbackLine =
    "halvanectl: no desktop session found (neither DISPLAY nor WAYLAND_DISPLAY is set); using the simulated desk. Set "
    "HALVANE_MACHINE=rig to choose it without this line, or HALVANE_MACHINE=x11, gnome or kde to drive a desktop.\n";

TEST(MachineChoiceE2E, OutsideAnySessionTheSimulatedDeskAndOneLineNamingBothVariables) {
    CliHome home(defaultRig());
    struct Case {
        std::map<std::string, std::string> env;
        std::string err;
    } cases[] = {
        {{{"HALVANE_MACHINE", ""}}, kFallbackLine},
        // Set but empty is not set.
        {{{"HALVANE_MACHINE", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, kFallbackLine},
        // Named, the rig is driven whatever the session says, and nothing is said.
        {{{"HALVANE_MACHINE", "rig"}}, ""},
        {{{"HALVANE_MACHINE", "Rig"}, {"DISPLAY", ":987"}, {"WAYLAND_DISPLAY", "wayland-987"}}, ""},
    };
    for (const auto& c : cases) {
        auto run = home.run({"list", "--lang", "en"}, c.env);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.lines().at(0), "[1] Built-in Panel  (Built-in/main)");
    }
    auto zh = home.run({"list", "--lang", "zh"}, {{"HALVANE_MACHINE", ""}});
    EXPECT_EQ(zh.err,
              "halvanectl: 没有找到桌面会话（DISPLAY 和 WAYLAND_DISPLAY 都没有设置），使用模拟的桌面。设 HALVANE_MACHINE=rig "
              "选择它并不再提示，或设 HALVANE_MACHINE=x11、gnome 或 kde 驱动桌面。\n");
}

// A Unix socket that nothing listens on any more: its file stays where a
// display server that died left it.
std::filesystem::path deadSocket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    return path;
}

// The documents checked against the schema by a validator that knows nothing
// of this program; the problems it finds, by document.
std::vector<std::string> schemaProblems(const std::vector<std::string>& documents) {
    auto folder = scratchFolder("halvane-machine-json");
    std::vector<std::string> argv = {"/usr/bin/python3", HALVANE_SOURCE_DIR "/tests/scripts/validate-json.py",
                                     HALVANE_SOURCE_DIR "/docs/json-schema.json"};
    for (std::size_t i = 0; i < documents.size(); ++i) {
        auto file = folder / (std::to_string(i) + ".json");
        std::ofstream(file, std::ios::binary) << documents[i];
        argv.push_back(file.string());
    }
    auto validated = runProgram(argv);
    std::filesystem::remove_all(folder);
    std::vector<std::string> problems;
    if (validated.status != 0) return {validated.err};
    auto results = json::parse(validated.out);
    for (const auto& [file, result] : results.items())
        for (const auto& problem : result["problems"]) problems.push_back(file + ": " + problem.get<std::string>());
    return problems;
}

// DISPLAY or WAYLAND_DISPLAY set with nothing answering behind them: no
// desktop to drive, and the simulated desk would be the wrong one.
TEST(MachineChoiceE2E, ASessionWhoseDisplayServerIsDeadIsAnErrorNamingWhatWasTried) {
    CliHome home(defaultRig());
    auto runtime = scratchFolder("halvane-runtime");
    auto socket = deadSocket(runtime / "wayland-9").string();
    const std::string advice =
        ". Start the desktop, or set HALVANE_MACHINE=x11, gnome or kde to name it, or rig for the simulated desk";
    struct Case {
        std::map<std::string, std::string> env;
        std::string tried;
    } cases[] = {
        {{{"DISPLAY", ":987"}}, "nothing answers at the X display \":987\" named by DISPLAY"},
        {{{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime.string()}},
         "nothing answers at the Wayland socket \"" + socket + "\" named by WAYLAND_DISPLAY; DISPLAY is not set"},
        {{{"WAYLAND_DISPLAY", socket}},
         "nothing answers at the Wayland socket \"" + socket + "\" named by WAYLAND_DISPLAY; DISPLAY is not set"},
        {{{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime.string()}, {"DISPLAY", ":987"}},
         "nothing answers at the Wayland socket \"" + socket +
             "\" named by WAYLAND_DISPLAY; nothing answers at the X display \":987\" named by DISPLAY"},
        {{{"WAYLAND_DISPLAY", "wayland-9"}},
         "WAYLAND_DISPLAY names \"wayland-9\" but XDG_RUNTIME_DIR, where its socket is, is not set; DISPLAY is not set"},
    };
    std::vector<std::string> documents;
    for (auto c : cases) {
        c.env["HALVANE_MACHINE"] = "";
        auto message = "no desktop session answers: " + c.tried + advice;
        SCOPED_TRACE(message);
        auto run = home.run({"list"}, c.env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "halvanectl: " + message + "\n");
        auto asJson = home.run({"list", "--json"}, c.env);
        EXPECT_EQ(asJson.status, 1);
        EXPECT_EQ(asJson.err, run.err);
        EXPECT_EQ(asJson.out, json({{"schema", 1}, {"error", {{"code", "no-machine"}, {"message", message}}}}).dump() + "\n");
        documents.push_back(asJson.out);
    }
    EXPECT_EQ(schemaProblems(documents), std::vector<std::string>{});
    std::filesystem::remove_all(runtime);
}

// A machine named by HALVANE_MACHINE whose display server cannot be reached
// when the command first needs it: one line on standard error and, with
// --json, the error document with the command, in the run's language.
TEST(MachineChoiceE2E, AMachineThatCannotReachItsDisplayServerGivesTheErrorDocument) {
    CliHome home;
    auto runtime = scratchFolder("halvane-runtime");
    auto socket = deadSocket(runtime / "wayland-9").string();
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message;  // empty: the machine's own reason, whatever it is
    } cases[] = {
        {{"list"}, {{"HALVANE_MACHINE", "x11"}}, "DISPLAY is not set: name the X display to use (for example DISPLAY=:0)"},
        {{"modes", "1"},
         {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", ":987"}},
         "cannot open the X display \":987\" named by DISPLAY"},
        {{"list", "--lang", "zh"}, {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", ":987"}}, "无法打开 DISPLAY 指定的 X 显示“:987”"},
        {{"list"}, {{"HALVANE_MACHINE", "kde"}, {"WAYLAND_DISPLAY", socket}}, ""},
        {{"list"}, {{"HALVANE_MACHINE", "gnome"}, {"XDG_RUNTIME_DIR", runtime.string()}}, ""},
    };
    std::vector<std::string> documents;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.at("HALVANE_MACHINE") + " " + c.args.front());
        auto run = home.run(c.args, c.env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        ASSERT_TRUE(run.err.starts_with("halvanectl: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        auto message = run.err.substr(12, run.err.size() - 13);
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        auto args = c.args;
        args.push_back("--json");
        auto asJson = home.run(args, c.env);
        EXPECT_EQ(asJson.status, 1);
        EXPECT_EQ(asJson.err, run.err);
        EXPECT_EQ(asJson.out, json({{"schema", 1},
                                    {"command", c.args.front()},
                                    {"error", {{"code", "no-machine"}, {"message", message}}}})
                                      .dump() +
                                  "\n");
        documents.push_back(asJson.out);
    }
    EXPECT_EQ(schemaProblems(documents), std::vector<std::string>{});
    std::filesystem::remove_all(runtime);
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
