// The commands against GNOME's compositor running headless
// (HALVANE_MACHINE=gnome), checked against an independent gdbus call of
// GetCurrentState afterwards.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "host/MutterSession.h"
#include "support/CompositorCli.h"
#include "support/Process.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;

// Runs each test against the suite's headless compositor through MutterSession, which supplies
// server_, home_, ids_ and cli.
class GnomeCli : public MutterSession {
protected:
    // Starts halvanectl against this compositor with machine "gnome" and a standard input held
    // open for `seconds`, and returns its pid. The rotate test later reads the process's output
    // from .waiting in the home folder.
    pid_t spawnWaiting(const std::vector<std::string>& args, int seconds) {
        return test::spawnWaiting(server_->environment(), "gnome", home_, args, seconds);
    }
};

TEST_F(GnomeCli, ListShowsEachMonitorWithTheServicesNameSizeAndTheMainDisplay) {
    auto list = cli({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    // listedLine returns the listing's line for one id; the word "main" on it marks the primary
    // display.
    EXPECT_NE(listedLine(list, ids_[0]).find("main"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("1920 × 1080 · 60 Hz"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("1280 × 720 · 60 Hz"), std::string::npos) << list.out;
    EXPECT_NE(listedLine(list, ids_[1]).find("MetaVendor"), std::string::npos) << list.out;

    // The same IDs in the next process; the session's own desktop without a
    // choice, though an X server's DISPLAY is set as Xwayland would.
    auto env = server_->environment();
    // With the machine left empty, the program chooses for itself. Setting DISPLAY checks that an
    // X display in the environment does not pull it away from the session's desktop, and identical
    // output shows that the IDs held across processes.
    env["HALVANE_MACHINE"] = "";
    env["DISPLAY"] = ":987";
    auto chosen = home_.run({"list"}, env);
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(chosen.err, "");
    EXPECT_EQ(chosen.out, list.out);
}

// Meta-0 is 1920×1080 and Meta-1 is 1280×720. "left" puts Meta-1 at 0,(1080−720)/2 = 0,180 and
// shifts Meta-0 to 1280,0. "above" centres it at (1920−1280)/2 = 320,0 and pushes Meta-0 down to
// 0,720.
TEST_F(GnomeCli, ArrangeCentresTheDisplayAgainstEachSideAndTileLinesThemUp) {
    struct Case {
        std::vector<std::string> args;
        // Expected logicalMonitor strings, of the form "x,y scale S transform T", with "primary"
        // on the main display.
        std::string meta0, meta1;
    } cases[] = {
        {{"arrange", "1", "left"}, "1280,0 scale 1.0 transform 0 primary", "0,180 scale 1.0 transform 0"},
        {{"arrange", "1", "above"}, "0,720 scale 1.0 transform 0 primary", "320,0 scale 1.0 transform 0"},
        {{"arrange", "1", "below"}, "0,0 scale 1.0 transform 0 primary", "320,1080 scale 1.0 transform 0"},
        {{"arrange", "1", "right"}, "0,0 scale 1.0 transform 0 primary", "1920,180 scale 1.0 transform 0"},
        {{"arrange", "tile"}, "0,0 scale 1.0 transform 0 primary", "1920,0 scale 1.0 transform 0"},
    };
    // The cases share one compositor and run in order, so each starts from the arrangement the one
    // before it left.
    for (const auto& c : cases) {
        auto args = c.args;
        // "1" stands for ids_[1]. Three-word cases get ids_[0] appended as the display to arrange
        // against; "tile" has no target.
        for (auto& a : args)
            if (a == "1") a = ids_[1];
        if (args.size() == 3) args.push_back(ids_[0]);
        auto run = cli(args);
        ASSERT_EQ(run.status, 0) << args[2] << run.out << run.err;
        EXPECT_EQ(server_->logicalMonitor("Meta-0"), c.meta0) << args[2] << run.out;
        EXPECT_EQ(server_->logicalMonitor("Meta-1"), c.meta1) << args[2] << run.out;
    }
}

// Only the primary flag moves: Meta-1 keeps 1920,0 and Meta-0 keeps 0,0.
TEST_F(GnomeCli, MainMakesTheDisplayPrimaryAndMovesNothing) {
    auto main = cli({"main", ids_[1]});
    ASSERT_EQ(main.status, 0) << main.out << main.err;
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "1920,0 scale 1.0 transform 0 primary");
    EXPECT_EQ(server_->logicalMonitor("Meta-0"), "0,0 scale 1.0 transform 0");
    EXPECT_NE(listedLine(cli({"list"}), ids_[1]).find("main"), std::string::npos);
}

TEST_F(GnomeCli, OffLeavesTheMonitorOutAndOnPutsItBackWhereItStood) {
    // Putting Meta-1 below first means the later "on" has a place, other than the default, to
    // prove it returns to.
    ASSERT_EQ(cli({"arrange", ids_[1], "below", ids_[0]}).status, 0);
    auto off = cli({"off", ids_[1]});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    // An empty string means the compositor has no logical monitor for that output, and the listing
    // drops it as well.
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "");
    EXPECT_EQ(listedLine(cli({"list"}), ids_[1]), "");
    // "on" with no id restores what was turned off, at the 320,1080 that "below" gave it.
    auto on = cli({"on"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "320,1080 scale 1.0 transform 0");

    // The main display off: the other takes the role, and comes back beside it.
    ASSERT_EQ(cli({"off", ids_[0]}).status, 0);
    // With Meta-0 off, Meta-1 becomes primary and moves to the origin.
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "0,0 scale 1.0 transform 0 primary");
    ASSERT_EQ(cli({"on"}).status, 0);
    // Only Meta-0's return is checked here, not the position it comes back to.
    EXPECT_NE(server_->logicalMonitor("Meta-0"), "");
    EXPECT_EQ(listedLine(cli({"list"}), ids_[0]).empty(), false);
}

TEST_F(GnomeCli, RotateTurnsAtOnceWithEnterAndTurnsBackWithout) {
    // This run's confirmation arrives, as "Kept." shows, so the turn stays.
    auto rotate = cli({"rotate", ids_[1], "90"});
    ASSERT_EQ(rotate.status, 0) << rotate.out << rotate.err;
    EXPECT_NE(rotate.out.find("Kept."), std::string::npos) << rotate.out;
    // 90° clockwise is the compositor's 270° counter-clockwise: standing up, 720 wide.
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "1920,0 scale 1.0 transform 3");
    auto list = cli({"list"});
    EXPECT_NE(list.out.find("rotation 90°"), std::string::npos) << list.out;

    // Standard input that stays open without a line: after the window, back
    // where it stood.
    auto started = spawnWaiting({"rotate", ids_[1], "180"}, 17);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Three seconds in, before the confirmation window closes, the 180° turn (transform 2) is
    // already live.
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "1920,0 scale 1.0 transform 2");
    // A timed-out confirmation still exits 0, and the monitor returns to the kept 90° turn
    // (transform 3).
    EXPECT_EQ(waitForExit(started), 0);
    EXPECT_NE(readWhole(home_.home() / ".waiting").find("Timed out, reverting."), std::string::npos);
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "1920,0 scale 1.0 transform 3");
}

TEST_F(GnomeCli, ASetModeToAScaledEntryScalesTheMonitorAndRevertGoesBack) {
    // Meta-0's mode at 2 is its table's second entry; physical layout keeps its size.
    auto modes = cli({"modes", ids_[0], "--all"});
    // Captures the mode's id, of the form cgs:N, from the --all listing line for 960 × 540 HiDPI
    // 2x; m[1] is what set-mode takes.
    static const std::regex scaled(R"(#(cgs:\d+)\s+960 × 540\s+HiDPI 2x)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(modes.out, m, scaled)) << modes.out;
    auto set = cli({"set-mode", ids_[0], m[1].str()});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_EQ(server_->logicalMonitor("Meta-0"), "0,0 scale 2.0 transform 0 primary");
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "1920,0 scale 1.0 transform 0");

    // The search reuses the listing taken before the switch, so the plain 1x mode's id comes from
    // the same table.
    static const std::regex plain(R"(#(cgs:\d+)\s+1920 × 1080\s+1x)");
    ASSERT_TRUE(std::regex_search(modes.out, m, plain)) << modes.out;
    auto back = cli({"set-mode", ids_[0], m[1].str(), "--revert", "1"});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    // Switched, read back at 1, and after a second at 2 again.
    EXPECT_NE(back.out.find("Verified: now 1920 × 1080  1x"), std::string::npos) << back.out;
    EXPECT_NE(back.out.find("Reverted to 960 × 540"), std::string::npos) << back.out;
    // After the one-second revert, Meta-0 is back at scale 2.0, the 960 × 540 mode it had before.
    EXPECT_EQ(server_->logicalMonitor("Meta-0"), "0,0 scale 2.0 transform 0 primary");
}

TEST_F(GnomeCli, PresetApplyPutsBackPlacesTheMainDisplayAndTurns) {
    // The preset records the starting layout, with Meta-0 primary and Meta-1 at 1920,0. Moving
    // Meta-1 and making it main then gives the apply something to undo in both position and role.
    auto save = cli({"preset", "save", "desk"});
    ASSERT_EQ(save.status, 0) << save.out << save.err;
    ASSERT_EQ(cli({"arrange", ids_[1], "below", ids_[0]}).status, 0);
    ASSERT_EQ(cli({"main", ids_[1]}).status, 0);
    ASSERT_EQ(server_->logicalMonitor("Meta-1"), "320,1080 scale 1.0 transform 0 primary");

    auto apply = cli({"preset", "apply", "desk"});
    ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(server_->logicalMonitor("Meta-0"), "0,0 scale 1.0 transform 0 primary");
    EXPECT_EQ(server_->logicalMonitor("Meta-1"), "1920,0 scale 1.0 transform 0");
}

TEST_F(GnomeCli, DetailsDiagAndCompatDescribeTheCompositorsMonitors) {
    auto details = cli({"details", ids_[1]});
    ASSERT_EQ(details.status, 0) << details.err;
    EXPECT_NE(details.out.find("MetaVendor"), std::string::npos) << details.out;
    EXPECT_NE(details.out.find("1280"), std::string::npos) << details.out;
    // The compositor states an identity but no EDID: no signal, no colour space.
    for (const char* unknown : {"Signal", "Colour space", "kCGColorSpace"})
        EXPECT_EQ(details.out.find(unknown), std::string::npos) << unknown << "\n" << details.out;

    auto diag = cli({"diag"});
    ASSERT_EQ(diag.status, 0) << diag.err;
    EXPECT_NE(diag.out.find(ids_[0]), std::string::npos) << diag.out;
    EXPECT_NE(diag.out.find(ids_[1]), std::string::npos) << diag.out;

    auto compat = cli({"compat"});
    EXPECT_NE(compat.out.find("✅  Display configuration service"), std::string::npos) << compat.out;
    EXPECT_NE(compat.out.find("org.gnome.Mutter.DisplayConfig at :"), std::string::npos) << compat.out;
    // The GNOME machine's compatibility report mentions no X server at all.
    EXPECT_EQ(compat.out.find("X server"), std::string::npos) << compat.out;
}

TEST_F(GnomeCli, OutputsThatDescribeThemselvesAlikeKeepKeysAndNamesOfTheirOwn) {
    // The shared checks receive a lambda so they run every command through this fixture's cli.
    expectOwnKeysAndNames([&](const std::vector<std::string>& args) { return cli(args); }, ids_);
}

TEST_F(GnomeCli, SoftwareDimmingAndHiDPIOverridesAreUnavailableWithTheirReasons) {
    expectHiDPIRefused([&](const std::vector<std::string>& args) { return cli(args); }, ids_[0], "GNOME");
    expectNoSoftwareDimming([&](const std::vector<std::string>& args) { return cli(args); }, ids_[1]);
}

TEST_F(GnomeCli, SleepTurnsTheCompositorsPowerSavingOff) {
    ASSERT_EQ(server_->property("PowerSaveMode", "<0>").status, 0);
    auto slept = cli({"sleep", "--json"});
    EXPECT_EQ(slept.status, 0) << slept.err;
    // The whole --json output is one line with schema 1 and changed true.
    EXPECT_EQ(slept.out, R"({"schema":1,"command":"sleep","changed":true})" "\n");
    EXPECT_EQ(server_->property("PowerSaveMode").out, "(<3>,)\n");
    ASSERT_EQ(server_->property("PowerSaveMode", "<0>").status, 0);
}

// The watcher with the desktop chosen by default: the choice asked the
// session bus before the watching child was forked, and that child must still
// talk to the compositor and end on SIGTERM.
TEST_F(GnomeCli, AWatcherOnTheSessionsOwnDesktopWorksAndEndsOnSigterm) {
    ASSERT_EQ(cli({"preset", "save", "Desk"}).status, 0);
    // An automatic preset gives the watcher something to do at start, with a line the loop below
    // can look for.
    ASSERT_EQ(cli({"preset", "auto", "Desk", "on"}).status, 0);
    auto env = server_->environment();
    // An empty machine and an empty DISPLAY make the default choice run. HOME points the watcher
    // at the test home, where the preset was saved.
    env["HALVANE_MACHINE"] = "";
    env["DISPLAY"] = "";
    env["HOME"] = home_.home().string();
    env["LANG"] = "C.UTF-8";
    auto out = home_.home() / "watch.out";
    pid_t watcher = spawnProgram({HALVANECTL, "watch", "--lang", "en"}, env, out, home_.home() / "watch.err");
    ASSERT_GT(watcher, 0);
    bool applied = false;
    // Polls the output file every 50 ms, for at most 15 s, for the start line.
    for (auto waited = 0ms; waited < 15s && !applied; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        applied = readWhole(out).find("start: applied preset Desk to 2 display(s)") != std::string::npos;
    }
    EXPECT_TRUE(applied) << readWhole(out) << readWhole(home_.home() / "watch.err");

    ::kill(watcher, SIGTERM);
    int status = -1;
    for (auto waited = 0ms; waited < 10s && status < 0; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        int raw = 0;
        // A death by signal maps to 128 plus the signal number, so a watcher that is killed by
        // SIGTERM instead of handling it fails the expectation of 0.
        if (::waitpid(watcher, &raw, WNOHANG) == watcher) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    // Stops a watcher that outlived the 10 s bound so it does not run on after the test.
    if (status < 0) stopProcess(watcher);
    EXPECT_EQ(status, 0) << "the watcher did not end on SIGTERM: " << readWhole(out);
    EXPECT_NE(readWhole(out).find("Stopped watching"), std::string::npos) << readWhole(out);
}

// A compositor of its own: this test stops it.
TEST(GnomeCompositorLoss, ACompositorThatGoesAwayMidCommandIsOneLineAndStatusOne) {
    // Starts its own compositor, since stopping the suite's shared one would break the other
    // tests.
    std::string why;
    auto server = MutterServer::start(why);
    if (!server) GTEST_SKIP() << "no headless compositor: " << why;
    CliHome home;
    auto env = server->environment();
    env["HALVANE_MACHINE"] = "gnome";
    auto list = home.run({"list"}, env);
    ASSERT_EQ(list.status, 0) << list.err;
    // Takes the numeric id in brackets at the start of the first listed line.
    static const std::regex line(R"(^\[(\d+)\] )");
    std::smatch m;
    auto first = list.lines().at(0);
    ASSERT_TRUE(std::regex_search(first, m, line)) << list.out;

    // The rotation's confirmation waits on an open standard input.
    env["HOME"] = home.home().string();
    // sh receives HALVANECTL as $0 and the id as $1. "sleep 8" holds the command's standard input
    // open for 8 s with no line, and the pipeline's exit status is halvanectl's, as the last
    // command.
    pid_t pid = spawnProgram({"sh", "-c", "sleep 8 | \"$0\" rotate \"$1\" 180 --lang en", HALVANECTL, m[1].str()}, env,
                             home.home() / ".out", home.home() / ".err");
    // Two seconds let the rotation apply and its confirmation wait begin before the compositor is
    // stopped.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server->stopCompositor();
    // The command ends at once, long before its confirmation window would.
    const std::string lost =
        "halvanectl: GNOME's display configuration service (org.gnome.Mutter.DisplayConfig) went away from the "
        "session bus\n";
    // Waits at most 30 × 100 ms = 3 s for the error, well inside the 8 s during which the
    // confirmation would still be waiting.
    for (int i = 0; i < 30 && readWhole(home.home() / ".err") != lost; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(readWhole(home.home() / ".err"), lost);
    EXPECT_EQ(waitForExit(pid), 1);  // the pipeline's status is the command's

    auto after = home.run({"list", "--lang", "en"}, env);
    // Once the service is gone, a new command fails with status 1 and a different message: "is not
    // on the session bus" rather than "went away".
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err,
              "halvanectl: GNOME's display configuration service (org.gnome.Mutter.DisplayConfig) is not on the session "
              "bus\n");
    EXPECT_EQ(after.out, "");
}

TEST(GnomeConnection, WithoutASessionBusOrItsServiceTheMachineSaysWhichInOneLine) {
    CliHome home;
    auto folder = home.home() / "run";
    std::filesystem::create_directories(folder);
    struct Case {
        std::string address, start;
    } cases[] = {
        {"", "halvanectl: no session bus: DBUS_SESSION_BUS_ADDRESS is not set\n"},
        {"unix:path=" + (folder / "no-bus").string(), "halvanectl: cannot reach the session bus: "},
    };
    // An empty address must say the variable is unset. A unix path to a socket that does not exist
    // must say the bus cannot be reached, and only that prefix is compared, since the rest of the
    // message can vary.
    for (const auto& c : cases) {
        auto run = home.run({"list", "--lang", "en"},
                            {{"HALVANE_MACHINE", "gnome"}, {"DBUS_SESSION_BUS_ADDRESS", c.address},
                             {"XDG_RUNTIME_DIR", folder.string()}});
        EXPECT_EQ(run.status, 1) << c.address;
        EXPECT_EQ(run.err.substr(0, c.start.size()), c.start) << run.err;
        // Exactly one newline means the error is a single line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Help needs no display, so no compositor.
    auto help = home.run({"help"}, {{"HALVANE_MACHINE", "gnome"}, {"DBUS_SESSION_BUS_ADDRESS", ""}});
    // With no bus address at all, help still succeeds.
    EXPECT_EQ(help.status, 0) << help.err;
}

}  // namespace
}  // namespace halvane::test
