// The commands against a real X server (HALVANE_MACHINE=x11), checked against
// what xrandr reports afterwards.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/X11Session.h"
#include "support/PngDecode.h"

// After the test framework: Xlib's macros (None, Bool) would rename its types.
#include <X11/Xlib.h>

namespace halvane::test {
namespace {

using X11Cli = X11Session;

// The first mode number of a `modes --all` listing whose line holds `size`.
std::string modeNumber(const Run& modes, const std::string& size) {
    // Captures "cgs:" and its digits after a '#'. Static, so it is compiled once for every call.
    static const std::regex number(R"(#(cgs:\d+))");
    // Takes the first line that contains `size` and also carries a number. A line "1280 × 720 …
    // #cgs:12" would yield "cgs:12". With no such line the result is empty.
    for (const auto& l : modes.lines())
        if (std::smatch m; l.find(size) != std::string::npos && std::regex_search(l, m, number)) return m[1];
    return {};
}

TEST_F(X11Cli, ListShowsEachOutputUnderItsXIDWithTheEdidNameAndTheMainDisplay) {
    auto list = cli({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    auto lines = list.lines();
    ASSERT_GE(lines.size(), 1u);
    // The main display is listed first.
    EXPECT_NE(lines.front().find("main"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("[" + ids_[2] + "] DUMMY2"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("1920 × 1080 · 60 Hz"), std::string::npos) << list.out;

    // The ID is the RandR output's XID.
    auto verbose = server_->xrandr({"--verbose"});
    // Searching with the leading newline matches DUMMY1's own line in the verbose listing, not a
    // later name that merely contains it.
    auto at = verbose.out.find("\nDUMMY1 ");
    ASSERT_NE(at, std::string::npos);
    // The first Identifier after DUMMY1's line, so it belongs to that output.
    auto identifier = verbose.out.find("Identifier: ", at);
    ASSERT_NE(identifier, std::string::npos);
    // The value starts 12 characters past "Identifier: " and is read as hex. stoul with base 16
    // takes the "0x" prefix and stops at the line's end. It is then compared with the decimal ID
    // the CLI prints.
    EXPECT_EQ(std::stoul(verbose.out.substr(identifier + 12, 12), nullptr, 16), std::stoul(ids_[1]));

    // The EDID names below need the test data. Without it, the test ends after the checks that
    // hold for any EDID.
    if (!haveTestData()) return;
    EXPECT_NE(list.out.find("[" + ids_[0] + "] DELL S2721DGF"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("[" + ids_[1] + "] PHL 243V7"), std::string::npos) << list.out;
}

TEST_F(X11Cli, WithoutAChoiceTheDesktopThatAnswersIsTheMachine) {
    // An empty HALVANE_MACHINE leaves the choice to the program. Finding the X server must then
    // give the same listing with nothing on stderr.
    auto list = home_.run({"list"}, {{"HALVANE_MACHINE", ""}, {"DISPLAY", server_->display()}});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_NE(list.out.find("[" + ids_[2] + "] DUMMY2"), std::string::npos) << list.out;
    // The machine name is matched regardless of case.
    list = home_.run({"list"}, {{"HALVANE_MACHINE", "X11"}, {"DISPLAY", server_->display()}});
    EXPECT_NE(list.out.find("[" + ids_[2] + "] DUMMY2"), std::string::npos) << list.out;
}

TEST_F(X11Cli, FilesGoWhereLinuxProgramsKeepThem) {
    // The XDG base directories, with their fallbacks under the home folder.
    ASSERT_EQ(cli({"name", ids_[2], "Desk"}).status, 0);
    ASSERT_EQ(cli({"brightness", ids_[2]}).status, 0);  // logs the channel it chose
    EXPECT_TRUE(std::filesystem::is_regular_file(home_.home() / ".config/halvane/com.tarnwick.halvane.settings.plist"));
    EXPECT_TRUE(std::filesystem::is_regular_file(home_.home() / ".local/state/halvane/halvane.log"));
    EXPECT_FALSE(std::filesystem::exists(home_.home() / "Library"));
    // Absolute XDG_CONFIG_HOME and XDG_STATE_HOME redirect both files under elsewhere/.
    auto config = home_.home() / "elsewhere/config", state = home_.home() / "elsewhere/state";
    std::map<std::string, std::string> env = {{"HALVANE_MACHINE", "x11"},
                                              {"DISPLAY", server_->display()},
                                              {"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_STATE_HOME", state.string()}};
    ASSERT_EQ(home_.run({"name", ids_[2], "Wall"}, env).status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(config / "halvane/com.tarnwick.halvane.settings.plist"));
    ASSERT_EQ(home_.run({"brightness", ids_[2]}, env).status, 0);
    // The log command's last line names the log file's path, which must be the one under the
    // redirected state folder.
    auto log = home_.run({"log", "--lang", "en"}, env);
    EXPECT_TRUE(log.out.ends_with("— " + (state / "halvane/halvane.log").string() + "\n")) << log.out;
    // A relative value is no base directory: the fallback holds.
    env["XDG_CONFIG_HOME"] = "relative/config";
    EXPECT_NE(home_.run({"name", ids_[2], "--lang", "en"}, env).out.find("Custom name: Desk"), std::string::npos);
}

TEST_F(X11Cli, SetModeSwitchesTheOutputAndRevertGoesBack) {
    auto modes = cli({"modes", ids_[1], "--all"});
    ASSERT_EQ(modes.status, 0) << modes.err;
    // The arrow marks the current mode, so modeNumber can find that line by the arrow itself.
    EXPECT_NE(modes.out.find("→ #cgs:"), std::string::npos) << modes.out;
    auto small = modeNumber(modes, "1280 × 720"), large = modeNumber(modes, "→ #cgs:");
    ASSERT_FALSE(small.empty()) << modes.out;

    auto set = cli({"set-mode", ids_[1], small});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    // geometry gives xrandr's WxH+X+Y. DUMMY1 keeps its place right of DUMMY0, and DUMMY0 is
    // untouched.
    EXPECT_EQ(geometry("DUMMY1"), "1280x720+1920+0");
    EXPECT_EQ(geometry("DUMMY0"), "1920x1080+0+0");

    // Back to 1080p for a second, then back to 720p by itself.
    auto back = modeNumber(modes, "1920 × 1080");
    // Switches to 1080p, waits 1 s with no confirmation, then goes back to the mode in use before
    // (720p) and says so.
    auto revert = cli({"set-mode", ids_[1], back, "--revert", "1"});
    EXPECT_EQ(revert.status, 0) << revert.out << revert.err;
    EXPECT_NE(revert.out.find("Reverted"), std::string::npos) << revert.out;
    EXPECT_EQ(geometry("DUMMY1"), "1280x720+1920+0");
}

TEST_F(X11Cli, ArrangeMovesTheOutputAndMainMakesItPrimary) {
    // Moving DUMMY2 to the left puts it at x 0 and shifts the other two right by 1920 each,
    // keeping their order.
    auto arrange = cli({"arrange", ids_[2], "left"});
    ASSERT_EQ(arrange.status, 0) << arrange.out << arrange.err;
    EXPECT_EQ(geometry("DUMMY2"), "1920x1080+0+0");
    EXPECT_EQ(geometry("DUMMY0"), "1920x1080+1920+0");
    EXPECT_EQ(geometry("DUMMY1"), "1920x1080+3840+0");
    // The primary role stays with DUMMY0 although it moved.
    EXPECT_NE(outputLine("DUMMY0").find("connected primary"), std::string::npos);

    auto main = cli({"main", ids_[1]});
    ASSERT_EQ(main.status, 0) << main.out << main.err;
    EXPECT_NE(outputLine("DUMMY1").find("connected primary"), std::string::npos) << outputLine("DUMMY1");
    EXPECT_EQ(outputLine("DUMMY0").find("primary"), std::string::npos);
    EXPECT_EQ(geometry("DUMMY1"), "1920x1080+3840+0");  // nothing else moved
    auto list = cli({"list"});
    auto at = list.out.find("[" + ids_[1] + "]");
    ASSERT_NE(at, std::string::npos) << list.out;
    // "(External/main)", or "(External/main/DUMMY1)" where the outputs carry
    // no EDID to tell them apart.
    auto line = list.out.substr(at, list.out.find('\n', at) - at);
    EXPECT_TRUE(line.find("/main)") != std::string::npos || line.find("/main/") != std::string::npos) << list.out;
}

TEST_F(X11Cli, OffDisablesTheCrtcAndOnBringsTheOutputBackInItsPlace) {
    auto off = cli({"off", ids_[1]});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    // An empty geometry means the output has no CRTC. It still shows as connected, yet the CLI no
    // longer lists it.
    EXPECT_EQ(geometry("DUMMY1"), "");
    EXPECT_NE(outputLine("DUMMY1").find("connected"), std::string::npos);
    auto list = cli({"list"});
    EXPECT_EQ(list.out.find("[" + ids_[1] + "]"), std::string::npos) << list.out;

    // `on` with no ID brings the output back at x 1920, pushing DUMMY2 back to x 3840.
    auto on = cli({"on"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(geometry("DUMMY1"), "1920x1080+1920+0");
    EXPECT_EQ(geometry("DUMMY2"), "1920x1080+3840+0");
    list = cli({"list"});
    EXPECT_NE(list.out.find("[" + ids_[1] + "]"), std::string::npos) << list.out;
}

TEST_F(X11Cli, OffOfTheMainDisplayHandsTheRoleOnAndOnPutsItBackAtTheLeft) {
    // Turning off the main display moves DUMMY1 to the origin and hands it the primary role. `on`
    // then restores DUMMY0 at the left and DUMMY1 beside it.
    auto off = cli({"off", ids_[0]});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(geometry("DUMMY1"), "1920x1080+0+0");
    EXPECT_NE(outputLine("DUMMY1").find("primary"), std::string::npos);
    auto on = cli({"on"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(geometry("DUMMY0"), "1920x1080+0+0");
    EXPECT_EQ(geometry("DUMMY1"), "1920x1080+1920+0");
}

// Paints a rectangle straight onto the root window.
void paint(const std::string& display, int x, int y, unsigned width, unsigned height, unsigned long rgb) {
    Display* connection = XOpenDisplay(display.c_str());
    ASSERT_NE(connection, nullptr);
    Window root = DefaultRootWindow(connection);
    GC gc = XCreateGC(connection, root, 0, nullptr);
    // `rgb` becomes the pixel value as it stands, so it shows as that colour only on a root with 8
    // bits per channel in RGB order, like the fixture's server.
    XSetForeground(connection, gc, rgb);
    XFillRectangle(connection, root, gc, x, y, width, height);
    XFreeGC(connection, gc);
    // Waits for the server to finish the fill before closing, so the capture that follows sees it.
    XSync(connection, False);
    XCloseDisplay(connection);
}

TEST_F(X11Cli, CaptureHoldsThePixelsOfTheRootWindow) {
    ASSERT_EQ(server_->run({"xsetroot", "-solid", "#336699"}).status, 0);
    // A mark 10 pixels into the second display, 20 down: it must land there in its capture.
    paint(server_->display(), 1920 + 10, 20, 100, 50, 0xCC2211);
    auto folder = home_.home() / "shots";
    std::filesystem::create_directories(folder);
    auto capture = cli({"capture", ids_[1], folder.string()});
    ASSERT_EQ(capture.status, 0) << capture.out << capture.err;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    auto png = decodePNGFile(files.front());
    ASSERT_TRUE(png);
    // The capture covers one output's 1920 × 1080, not the 5760-wide root.
    EXPECT_EQ(png->width, 1920u);
    EXPECT_EQ(png->height, 1080u);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < png->height; ++y)
        for (std::uint32_t x = 0; x < png->width; ++x) {
            auto* p = png->pixel(x, y);
            bool mark = x >= 10 && x < 110 && y >= 20 && y < 70;
            // Each pixel must be the mark's colour inside its 100 × 50 rectangle and the
            // background elsewhere, always opaque. Mismatches are counted rather than asserted one
            // by one.
            wrong += mark ? p[0] != 0xCC || p[1] != 0x22 || p[2] != 0x11 || p[3] != 0xFF
                          : p[0] != 0x33 || p[1] != 0x66 || p[2] != 0x99 || p[3] != 0xFF;
        }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(X11Cli, DetailsReadTheOutputsEdidAndAnOutputWithoutOneIsStillReported) {
    // DUMMY2 carries no EDID: details must still report its name and size, and `edid` must say
    // there is none.
    auto bare = cli({"details", ids_[2]});
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(bare.out.find("DUMMY2"), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("1920 × 1080"), std::string::npos) << bare.out;
    // Without an EDID the machine knows neither the signal nor a colour space.
    for (const char* unknown : {"Signal", "Colour space", "kCGColorSpace"})
        EXPECT_EQ(bare.out.find(unknown), std::string::npos) << unknown << "\n" << bare.out;
    auto edid = cli({"edid", ids_[2]});
    EXPECT_NE(edid.out.find("no EDID"), std::string::npos) << edid.out << edid.err;

    // The remaining checks read the real EDID from the test data on DUMMY0.
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    auto details = cli({"details", ids_[0]});
    ASSERT_EQ(details.status, 0) << details.err;
    EXPECT_NE(details.out.find("vendor 0x10ac · product 0x41d9"), std::string::npos) << details.out;
    EXPECT_NE(details.out.find("week 12 of 2021"), std::string::npos) << details.out;
    EXPECT_NE(details.out.find("Signal              Digital"), std::string::npos) << details.out;
}

TEST_F(X11Cli, RotateIsRefusedByAServerThatCannotTurnAndNothingMoves) {
    auto rotate = cli({"rotate", ids_[1], "90"});
    EXPECT_NE(rotate.out.find("refuses rotation"), std::string::npos) << rotate.out << rotate.err;
    // DUMMY1's geometry is unchanged after the refusal.
    EXPECT_EQ(geometry("DUMMY1"), "1920x1080+1920+0");
}

TEST_F(X11Cli, PresetApplyPutsBackModesPlacesAndTheMainDisplay) {
    // A preset knows displays by their EDID identity: without the real EDIDs
    // every output would be the same display to it.
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    // The preset is saved first. Mode, arrangement and main display are then all changed so that
    // `apply` has each of them to put back.
    auto save = cli({"preset", "save", "desk"});
    ASSERT_EQ(save.status, 0) << save.out << save.err;
    auto modes = cli({"modes", ids_[1], "--all"});
    ASSERT_EQ(cli({"set-mode", ids_[1], modeNumber(modes, "1280 × 720")}).status, 0);
    ASSERT_EQ(cli({"arrange", ids_[2], "left"}).status, 0);
    ASSERT_EQ(cli({"main", ids_[2]}).status, 0);
    // Confirms the mode change took effect, so the apply below is what restores 1080p.
    ASSERT_NE(geometry("DUMMY1").find("1280x720"), std::string::npos);

    auto apply = cli({"preset", "apply", "desk"});
    ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(geometry("DUMMY0"), "1920x1080+0+0");
    EXPECT_EQ(geometry("DUMMY1"), "1920x1080+1920+0");
    EXPECT_EQ(geometry("DUMMY2"), "1920x1080+3840+0");
    EXPECT_NE(outputLine("DUMMY0").find("primary"), std::string::npos) << outputLine("DUMMY0");
}

// The dummy driver offers no power saving, so its server advertises no DPMS;
// a server that does must have its displays forced off.
TEST_F(X11Cli, SleepForcesDPMSOffOrSaysTheServerHasNone) {
    auto before = server_->run({"xset", "q"});
    ASSERT_EQ(before.status, 0) << before.err;
    // The server has DPMS unless `xset q` says otherwise. Both sleep runs happen before the
    // branch, so each path checks the same two runs.
    bool dpms = before.out.find("does not have the DPMS Extension") == std::string::npos;
    auto slept = cli({"sleep"});
    auto json = cli({"sleep", "--json"});
    if (dpms) {
        EXPECT_EQ(slept.status, 0) << slept.err;
        EXPECT_NE(server_->run({"xset", "q"}).out.find("Monitor is Off"), std::string::npos);
        EXPECT_EQ(json.out, R"({"schema":1,"command":"sleep","changed":true})" "\n");
        // Turns the monitor back on after the check.
        server_->run({"xset", "dpms", "force", "on"});
        return;
    }
    // Without DPMS, the plain run fails with one exact line and the JSON run reports an
    // unavailable error.
    EXPECT_EQ(slept.status, 1);
    EXPECT_EQ(slept.out, "the X display \"" + server_->display() + "\" named by DISPLAY has no DPMS extension: its "
                         "displays cannot be put to sleep\n");
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.out.find(R"("error":{"code":"unavailable")"), std::string::npos) << json.out;
}

TEST_F(X11Cli, HiDPIIsRefusedForEveryActionAndNothingIsPlannedOrStarted) {
    // All three actions are refused with the same message and status, and in JSON with the
    // unavailable code.
    for (const char* action : {"show", "install", "remove"}) {
        auto run = cli({"hidpi", ids_[0], action});
        EXPECT_EQ(run.status, 1) << action;
        EXPECT_EQ(run.out, "X11 reads no HiDPI override files, and the X server offers no scaled modes per output: "
                           "`modes` lists the output's own modes\n")
            << action;
        auto json = cli({"hidpi", ids_[0], action, "--json"});
        EXPECT_NE(json.out.find(R"("code":"unavailable")"), std::string::npos) << json.out;
    }
}

TEST(X11Connection, AMissingOrUnreachableServerIsOneLineNamingDISPLAY) {
    CliHome home;
    struct Case {
        std::string display, message;
    } cases[] = {
        {"", "halvanectl: DISPLAY is not set: name the X display to use (for example DISPLAY=:0)\n"},
        {":987", "halvanectl: cannot open the X display \":987\" named by DISPLAY\n"},
    };
    for (const auto& c : cases) {
        auto run = home.run({"list"}, {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", c.display}});
        EXPECT_EQ(run.status, 1) << c.display;
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out, "");
    }
    // In the run's language.
    auto zh = home.run({"list", "--lang", "zh"}, {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", ":987"}});
    EXPECT_EQ(zh.status, 1);
    EXPECT_EQ(zh.err, "halvanectl: 无法打开 DISPLAY 指定的 X 显示“:987”\n");
    zh = home.run({"list", "--lang", "zh"}, {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", ""}});
    EXPECT_EQ(zh.err, "halvanectl: 未设置 DISPLAY：请指定要使用的 X 显示（例如 DISPLAY=:0）\n");

    // Commands that need no display need no server.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help"}, {"--lang", "zh", "help"}, {"log"}, {}}) {
        auto run = home.run(args, {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", ":987"}});
        EXPECT_EQ(run.status, 0) << testing::PrintToString(args) << run.err;
        EXPECT_EQ(run.err, "") << testing::PrintToString(args);
        EXPECT_FALSE(run.out.empty()) << testing::PrintToString(args);
    }
}

// Everything the program keeps in its home folder, file by file.
std::map<std::string, std::string> storedFiles(const std::filesystem::path& home) {
    // Maps each regular file's path relative to the home folder to its contents.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file()) continue;
        auto name = entry.path().lexically_relative(home).string();
        // The test's own capture of the output, and the log, change on every run.
        if (name == ".stdout" || name == ".stderr" || name.ends_with(".log")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Reads the whole file as bytes, so any change in content shows in the comparison.
        files[name] = {std::istreambuf_iterator<char>(in), {}};
    }
    return files;
}

TEST(X11Connection, AServerThatGoesAwayMidCommandEndsItWithOneLineAndKeepsWhatWasStored) {
    std::string why;
    auto server = XServer::startDummy(why);
    ASSERT_TRUE(server) << why;
    // Two dummy outputs with the standard modes, DUMMY0 and DUMMY1.
    ASSERT_TRUE(server->arrangeDummyOutputs(2, standardModelines()));
    server->xrandr({"--query"});  // the dummy driver connects an output when it is probed
    CliHome home;
    std::map<std::string, std::string> env = {{"HALVANE_MACHINE", "x11"}, {"DISPLAY", server->display()}};
    auto list = home.run({"list"}, env);
    ASSERT_EQ(list.status, 0) << list.err;
    // Capture the CLI IDs of DUMMY1 and DUMMY0 from the list.
    static const std::regex line(R"(\[(\d+)\] DUMMY1)"), first(R"(\[(\d+)\] DUMMY0)");
    std::smatch id, other;
    ASSERT_TRUE(std::regex_search(list.out, id, line)) << list.out;
    ASSERT_TRUE(std::regex_search(list.out, other, first)) << list.out;
    ASSERT_EQ(home.run({"name", id[1], "Desk"}, env).status, 0);
    ASSERT_EQ(home.run({"preset", "save", "desk"}, env).status, 0);
    // A snapshot of the settings and preset just written, to compare with after the server is
    // lost.
    auto stored = storedFiles(home.home());
    ASSERT_FALSE(stored.empty());

    auto modes = home.run({"modes", id[1], "--all"}, env);
    auto small = modeNumber(modes, "1280 × 720");
    ASSERT_FALSE(small.empty()) << modes.out;
    // The server goes away during the minute the commands wait to switch back:
    // they notice it then, not when the wait is over. The one with --json
    // gives its error document too.
    test::Run during, duringJson;
    std::chrono::steady_clock::time_point ended, endedJson;
    // Two commands run at once: DUMMY1 in plain form and DUMMY0 with --json. Each switches to 720p
    // and then waits up to 60 s for confirmation before reverting.
    std::thread command([&] {
        during = home.run({"set-mode", id[1], small, "--revert", "60"}, env);
        ended = std::chrono::steady_clock::now();
    });
    std::thread commandJson([&] {
        duringJson = home.run({"set-mode", other[1], small, "--revert", "60", "--json"}, env);
        endedJson = std::chrono::steady_clock::now();
    });
    // Both displays show the new mode: both commands are in their wait.
    for (int look = 0; look < 300; ++look) {
        auto query = server->xrandr({"--query"});
        std::size_t shown = 0;
        for (auto at = query.out.find("1280x720"); at != std::string::npos; at = query.out.find("1280x720", at + 1))
            if (auto end = query.out.find('\n', at); query.out.substr(at, end - at).find('*') != std::string::npos) ++shown;
        if (shown == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto stopped = std::chrono::steady_clock::now();
    server->stop();
    command.join();
    commandJson.join();
    // Both commands end within 30 s of the stop, half their 60 s wait. They noticed the lost
    // server rather than finishing the wait.
    EXPECT_LT(ended - stopped, std::chrono::seconds(30));
    EXPECT_LT(endedJson - stopped, std::chrono::seconds(30));

    const std::string lost = "lost the connection to the X display \"" + server->display() + "\" named by DISPLAY";
    EXPECT_EQ(during.status, 1) << during.out << during.err;
    EXPECT_EQ(during.err, "halvanectl: " + lost + "\n");
    EXPECT_EQ(duringJson.status, 1) << duringJson.out << duringJson.err;
    EXPECT_EQ(duringJson.err, "halvanectl: " + lost + "\n");
    // The JSON run also prints its error document, with keys in this order and on one compact
    // line.
    EXPECT_EQ(duringJson.out, nlohmann::ordered_json({{"schema", 1},
                                                      {"command", "set-mode"},
                                                      {"error", {{"code", "machine-lost"}, {"message", lost}}}})
                                      .dump() +
                                  "\n");
    // Losing the server changed nothing in the settings or presets. Logs and the captured output
    // are left out of both snapshots.
    EXPECT_EQ(storedFiles(home.home()), stored);
}

}  // namespace
}  // namespace halvane::test
