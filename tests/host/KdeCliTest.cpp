// The commands against KDE Plasma's compositor running headless
// (HALVANE_MACHINE=kde), each checked with kscreen-doctor, an independent
// client of the same protocols, afterwards.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/KdeSession.h"
#include "support/KWinPainter.h"
#include "support/PngDecode.h"
#include "support/CompositorCli.h"
#include "support/Process.h"

namespace halvane::test {
namespace {

// KScreen's rotations, as kscreen-doctor -j prints them.
constexpr int kNone = 1, kRight = 8, kInverted = 4;

// Builds the line server_->output() is compared with: position, size, a fixed "scale 1", then
// KScreen's rotation and priority. For example, at("1920,0", kRight, 2, "1080x1920") gives "1920,0
// 1080x1920 scale 1 rotation 8 priority 2". Cases with another scale write the whole line out
// instead.
std::string at(const std::string& place, int rotation = kNone, int priority = 0, const std::string& size = "1920x1080") {
    return place + " " + size + " scale 1 rotation " + std::to_string(rotation) + " priority " + std::to_string(priority);
}

// The KDE session fixture with one helper added; the tests use server_, home_, ids_, cli and
// listedLine from it, and ids_[0] is the display listed as main.
class KdeCli : public KdeSession {
protected:
    // Starts the command in the background with the session's environment, the "kde" machine and
    // home_, and passes seconds on. It returns the pid for waitForExit, and what the command said
    // is read later from home_'s ".waiting".
    pid_t spawnWaiting(const std::vector<std::string>& args, int seconds) {
        return test::spawnWaiting(server_->environment(), "kde", home_, args, seconds);
    }
};

// The main marker must sit on ids_[0]'s line only, and the 1920 × 1080 · 60 Hz mode must appear
// somewhere in the list.
TEST_F(KdeCli, ListShowsEachOutputWithItsSizeAndTheMainDisplay) {
    auto list = cli({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_NE(listedLine(list, ids_[0]).find("main"), std::string::npos) << list.out;
    EXPECT_EQ(listedLine(list, ids_[1]).find("main"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("1920 × 1080 · 60 Hz"), std::string::npos) << list.out;

    // The same IDs in the next process; the session's own desktop without a
    // choice, though an X server's DISPLAY is set as Xwayland would.
    auto env = server_->environment();
    // With no machine named and an X DISPLAY that answers nothing, the program must still pick the
    // Wayland session. Its output must match the first run byte for byte, which also shows the IDs
    // hold across processes.
    env["HALVANE_MACHINE"] = "";
    env["DISPLAY"] = ":987";
    auto chosen = home_.run({"list"}, env);
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(chosen.err, "");
    EXPECT_EQ(chosen.out, list.out);
}

// Each case names the expected Virtual-0 and Virtual-1 lines. Priorities stay 1 and 2 in every
// case because arrange never changes the main display.
TEST_F(KdeCli, ArrangeMovesTheOutputsAndTileLinesThemUp) {
    struct Case {
        std::vector<std::string> args;
        std::string v0, v1;
    } cases[] = {
        {{"arrange", "1", "left"}, at("1920,0", kNone, 1), at("0,0", kNone, 2)},
        {{"arrange", "1", "above"}, at("0,1080", kNone, 1), at("0,0", kNone, 2)},
        {{"arrange", "1", "below"}, at("0,0", kNone, 1), at("0,1080", kNone, 2)},
        {{"arrange", "1", "right"}, at("0,0", kNone, 1), at("1920,0", kNone, 2)},
        {{"arrange", "tile"}, at("0,0", kNone, 1), at("1920,0", kNone, 2)},
    };
    // The cases run in order on one session, so each starts from the arrangement the previous one
    // left. "tile" comes last and lines both up side by side again.
    for (const auto& c : cases) {
        auto args = c.args;
        // "1" in a case stands for ids_[1].
        for (auto& a : args)
            if (a == "1") a = ids_[1];
        // A three-word command such as "arrange 1 left" gets ids_[0] as the display to place it
        // against.
        if (args.size() == 3) args.push_back(ids_[0]);
        auto run = cli(args);
        ASSERT_EQ(run.status, 0) << args[1] << run.out << run.err;
        EXPECT_EQ(server_->output("Virtual-0"), c.v0) << args[1] << run.out;
        EXPECT_EQ(server_->output("Virtual-1"), c.v1) << args[1] << run.out;
    }
}

TEST_F(KdeCli, MainGivesTheDisplayTheFirstPriorityAndMovesNothing) {
    // Only the priorities swap: Virtual-1 stays at 1920,0 and Virtual-0 at 0,0.
    auto main = cli({"main", ids_[1]});
    ASSERT_EQ(main.status, 0) << main.out << main.err;
    EXPECT_EQ(server_->output("Virtual-1"), at("1920,0", kNone, 1));
    EXPECT_EQ(server_->output("Virtual-0"), at("0,0", kNone, 2));
    EXPECT_NE(listedLine(cli({"list"}), ids_[1]).find("main"), std::string::npos);
}

TEST_F(KdeCli, OffDisablesTheOutputAndOnPutsItBackWhereItStood) {
    // The output is first moved below, so the place "on" must restore (0,1080) differs from where
    // a fresh output would go.
    ASSERT_EQ(cli({"arrange", ids_[1], "below", ids_[0]}).status, 0);
    auto off = cli({"off", ids_[1]});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(server_->output("Virtual-1"), "off");
    // An output that is off is left out of the list, so listedLine finds no line for it.
    EXPECT_EQ(listedLine(cli({"list"}), ids_[1]), "");
    // "on" with no ID brings back whatever is off.
    auto on = cli({"on"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    EXPECT_EQ(server_->output("Virtual-1"), at("0,1080", kNone, 2));

    // The main display off: the other takes the role, and it comes back beside it.
    ASSERT_EQ(cli({"off", ids_[0]}).status, 0);
    // The remaining output takes priority 1 and is moved to the origin.
    EXPECT_EQ(server_->output("Virtual-0"), "off");
    EXPECT_EQ(server_->output("Virtual-1"), at("0,0", kNone, 1));
    ASSERT_EQ(cli({"on"}).status, 0);
    EXPECT_NE(server_->output("Virtual-0"), "off");
    EXPECT_FALSE(listedLine(cli({"list"}), ids_[0]).empty());
}

TEST_F(KdeCli, OnPutsTheMainDisplayBackWhereItStoodBeforeItWasSwitchedOff) {
    // Virtual-0 is above Virtual-1 at 0,0 here, and switching it off moves Virtual-1 to 0,0.
    ASSERT_EQ(cli({"arrange", ids_[1], "below", ids_[0]}).status, 0);
    ASSERT_EQ(server_->output("Virtual-1"), at("0,1080", kNone, 2));
    auto off = cli({"off", ids_[0]});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(server_->output("Virtual-0"), "off");
    EXPECT_EQ(server_->output("Virtual-1"), at("0,0", kNone, 1));
    auto on = cli({"on"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    // Above the other again, as before; the other keeps the main role it took.
    EXPECT_EQ(server_->output("Virtual-0"), at("0,0", kNone, 2));
    EXPECT_EQ(server_->output("Virtual-1"), at("0,1080", kNone, 1));

    // Twice over, and with the other moved while it was off: beside it, never on it.
    ASSERT_EQ(cli({"off", ids_[0]}).status, 0);
    ASSERT_EQ(cli({"on"}).status, 0);
    EXPECT_EQ(server_->output("Virtual-0"), at("0,0", kNone, 2));
    ASSERT_EQ(cli({"off", ids_[0]}).status, 0);
    // While Virtual-0 is off, Virtual-1 is moved by kscreen-doctor to 500,300, off the grid the
    // earlier steps used.
    server_->doctor({"output.Virtual-1.position.500,300"});
    ASSERT_EQ(cli({"on"}).status, 0);
    // Only the positions are compared (the text before the first space), so the two outputs must
    // not share a top-left corner.
    auto v0 = server_->output("Virtual-0"), v1 = server_->output("Virtual-1");
    EXPECT_NE(v0, "off");
    EXPECT_NE(v0.substr(0, v0.find(' ')), v1.substr(0, v1.find(' '))) << v0 << " / " << v1;
}

TEST_F(KdeCli, RotateTurnsAtOnceWithEnterAndTurnsBackWithout) {
    // cli answers the confirmation, so the rotation is kept and the command says "Kept.".
    auto rotate = cli({"rotate", ids_[1], "90"});
    ASSERT_EQ(rotate.status, 0) << rotate.out << rotate.err;
    EXPECT_NE(rotate.out.find("Kept."), std::string::npos) << rotate.out;
    // 90° clockwise is wl_output's 270°, KScreen's "right": standing up.
    EXPECT_EQ(server_->output("Virtual-1"), at("1920,0", kRight, 2, "1080x1920"));
    auto list = cli({"list"});
    EXPECT_NE(list.out.find("rotation 90°"), std::string::npos) << list.out;

    // Standard input that stays open without a line: after the window, back.
    auto started = spawnWaiting({"rotate", ids_[1], "180"}, 17);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Three seconds in, the 180° turn is already shown: KScreen's "inverted", at the unrotated
    // size 1920x1080.
    EXPECT_EQ(server_->output("Virtual-1"), at("1920,0", kInverted, 2));
    // Running out of time is not a failure: status 0, a "Timed out, reverting." message, and the
    // output back at the kept 90° rotation.
    EXPECT_EQ(waitForExit(started), 0);
    EXPECT_NE(readWhole(home_.home() / ".waiting").find("Timed out, reverting."), std::string::npos);
    EXPECT_EQ(server_->output("Virtual-1"), at("1920,0", kRight, 2, "1080x1920"));
}

TEST_F(KdeCli, ASetModeToAScaledEntryScalesTheOutput) {
    auto modes = cli({"modes", ids_[1], "--all"});
    // Captures the mode ID (for example "cgs:7") of the entry that shows 960 × 540 as HiDPI 2x.
    // set-mode must take that ID as it is listed.
    static const std::regex scaled(R"(#(cgs:\d+)\s+960 × 540\s+HiDPI 2x)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(modes.out, m, scaled)) << modes.out;
    auto set = cli({"set-mode", ids_[1], m[1].str()});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    // The pixels stay 1920x1080 and only the scale becomes 2. Position and priority are unchanged,
    // and Virtual-0 is untouched.
    EXPECT_EQ(server_->output("Virtual-1"), "1920,0 1920x1080 scale 2 rotation 1 priority 2");
    EXPECT_EQ(server_->output("Virtual-0"), at("0,0", kNone, 1));
}

TEST_F(KdeCli, PresetApplyPutsBackPlacesAndTheMainDisplay) {
    // The preset is saved while Virtual-0 is main and the two sit side by side. Both are then
    // changed before the apply.
    auto save = cli({"preset", "save", "desk"});
    ASSERT_EQ(save.status, 0) << save.out << save.err;
    ASSERT_EQ(cli({"arrange", ids_[1], "below", ids_[0]}).status, 0);
    ASSERT_EQ(cli({"main", ids_[1]}).status, 0);
    ASSERT_EQ(server_->output("Virtual-1"), at("0,1080", kNone, 1));

    auto apply = cli({"preset", "apply", "desk"});
    ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
    // Apply puts back both the places and the priority order, not only one of them.
    EXPECT_EQ(server_->output("Virtual-0"), at("0,0", kNone, 1));
    EXPECT_EQ(server_->output("Virtual-1"), at("1920,0", kNone, 2));
}

TEST_F(KdeCli, DetailsEdidDiagAndCompatDescribeTheOutputs) {
    auto details = cli({"details", ids_[1]});
    ASSERT_EQ(details.status, 0) << details.err;
    EXPECT_NE(details.out.find("1920"), std::string::npos) << details.out;
    // The virtual outputs come without an EDID: no signal, no colour space.
    for (const char* unknown : {"Signal", "Colour space", "kCGColorSpace"})
        EXPECT_EQ(details.out.find(unknown), std::string::npos) << unknown << "\n" << details.out;
    auto edid = cli({"edid", ids_[1]});
    EXPECT_NE(edid.out.find("no EDID"), std::string::npos) << edid.out << edid.err;

    auto diag = cli({"diag"});
    ASSERT_EQ(diag.status, 0) << diag.err;
    EXPECT_NE(diag.out.find(ids_[0]), std::string::npos) << diag.out;
    EXPECT_NE(diag.out.find(ids_[1]), std::string::npos) << diag.out;

    // compat lists only this machine's checks: the KDE output management protocol, with nothing of
    // the X11 machine.
    auto compat = cli({"compat"});
    EXPECT_NE(compat.out.find("✅  Output management"), std::string::npos) << compat.out;
    EXPECT_NE(compat.out.find("kde_output_management_v2"), std::string::npos) << compat.out;
    EXPECT_EQ(compat.out.find("X server"), std::string::npos) << compat.out;
}

TEST_F(KdeCli, CaptureIsAPictureOfTheOutputInItsPixels) {
    // A window covers Virtual-1 in one colour, with a mark 10 pixels in and 20 down.
    std::string why;
    // The painter must stay alive while the capture runs, since the test keeps it until the test
    // ends. The mark is 100 × 50 pixels of 0xCC2211 at (10, 20).
    auto painter = KWinPainter::paint(server_->environment(), "Virtual-1", 0x336699, {10, 20, 100, 50, 0xCC2211}, why);
    ASSERT_TRUE(painter) << why;
    auto folder = home_.home() / "shots";
    std::filesystem::create_directories(folder);
    auto capture = cli({"capture", ids_[1], folder.string()});
    ASSERT_EQ(capture.status, 0) << capture.out << capture.err;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    auto png = decodePNGFile(files.front());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 1920u);
    EXPECT_EQ(png->height, 1080u);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < png->height; ++y)
        for (std::uint32_t x = 0; x < png->width; ++x) {
            auto* p = png->pixel(x, y);
            // The mark covers x in [10, 110) and y in [20, 70). Every other pixel must be the
            // opaque 0x336699 background.
            bool mark = x >= 10 && x < 110 && y >= 20 && y < 70;
            // Each pixel counts at most once, whatever number of its RGBA bytes differ. Alpha must
            // be 0xFF on both sides.
            wrong += mark ? p[0] != 0xCC || p[1] != 0x22 || p[2] != 0x11 || p[3] != 0xFF
                          : p[0] != 0x33 || p[1] != 0x66 || p[2] != 0x99 || p[3] != 0xFF;
        }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(KdeCli, CaptureSaysNotAuthorizedOnlyAsKWinSaysIt) {
    // A copy of the program that no desktop file names, with the machine's
    // libraries beside it: KWin refuses it.
    auto folder = home_.home() / "unnamed";
    std::filesystem::create_directories(folder);
    // The libraries are linked from the build folder next to the real program, because only the
    // copy's name and place must differ.
    auto built = std::filesystem::canonical(HALVANECTL).parent_path();
    std::filesystem::copy_file(HALVANECTL, folder / "halvanectl");
    for (const auto& entry : std::filesystem::directory_iterator(built))
        if (entry.path().filename().string().starts_with("libhalvanehost"))
            std::filesystem::create_symlink(entry.path(), folder / entry.path().filename());
    auto env = server_->environment();
    env["HALVANE_MACHINE"] = "kde";
    env["HOME"] = home_.home().string();
    // Run directly, not through cli, so the copy is the program that asks KWin.
    auto refused = runProgram({(folder / "halvanectl").string(), "capture", ids_[1], folder.string(), "--lang", "en"}, env);
    auto said = refused.out + refused.err;
    EXPECT_NE(said.find("KWin's screenshot service refused: this program is not authorized (org.kde.KWin.ScreenShot2.Error."),
              std::string::npos)
        << said;
    // A refusal must be reported as a refusal and never as a wait that ran out.
    EXPECT_EQ(said.find("timed out"), std::string::npos) << said;
}

TEST_F(KdeCli, OutputsThatDescribeThemselvesAlikeKeepKeysAndNamesOfTheirOwn) {
    // The same checks the other machines' tests run, given this session's cli and IDs.
    expectOwnKeysAndNames([&](const std::vector<std::string>& args) { return cli(args); }, ids_);
}

TEST_F(KdeCli, SoftwareDimmingAndHiDPIOverridesAreUnavailableWithWhatTheDesktopOffers) {
    // "KDE Plasma" is the desktop the refusal is expected to name.
    expectHiDPIRefused([&](const std::vector<std::string>& args) { return cli(args); }, ids_[0], "KDE Plasma");
    expectNoSoftwareDimming([&](const std::vector<std::string>& args) { return cli(args); }, ids_[1]);
}

TEST_F(KdeCli, SleepAsksKWinsPowerSavingForEveryOutputAndTellsWhatItAnswered) {
    // The requests and events on the wire, as libwayland prints them.
    auto env = server_->environment();
    env["HALVANE_MACHINE"] = "kde";
    // WAYLAND_DEBUG=1 makes libwayland print every request and event on stderr, and "->" marks the
    // requests the client sends.
    env["WAYLAND_DEBUG"] = "1";
    auto slept = home_.run({"sleep", "--lang", "en"}, env);
    auto wire = [&](const std::string& pattern) {
        return std::regex_search(slept.err, std::regex(pattern));
    };
    EXPECT_TRUE(wire(R"(-> org_kde_kwin_dpms_manager@\d+\.get\(new id org_kde_kwin_dpms@\d+, wl_output@\d+\))")) << slept.err;
    // Each output answers separately, so supported(1) and supported(0) can both appear in one run.
    bool supported = wire(R"(org_kde_kwin_dpms@\d+\.supported\(1\))");
    bool unsupported = wire(R"(org_kde_kwin_dpms@\d+\.supported\(0\))");
    ASSERT_TRUE(supported || unsupported) << "KWin did not answer: " << slept.err;
    // Only when no output supports power saving is the command refused outright.
    if (unsupported && !supported) {
        // The virtual outputs have no power saving: refused, naming them, and nothing asked.
        EXPECT_EQ(slept.status, 1);
        EXPECT_NE(slept.out.find("KWin supports no power saving (DPMS) on Virtual-0, Virtual-1"), std::string::npos) << slept.out;
        EXPECT_FALSE(wire(R"(org_kde_kwin_dpms@\d+\.set\()")) << slept.err;
    } else {
        // Asked for Off; a success only when every output reported it.
        EXPECT_TRUE(wire(R"(-> org_kde_kwin_dpms@\d+\.set\(3\))")) << slept.err;
        bool allOff = !unsupported && slept.status == 0;
        EXPECT_EQ(slept.out.find("Displays put to sleep") != std::string::npos, allOff) << slept.out;
        if (!allOff) {
            EXPECT_NE(slept.out.find("KWin did not put every display to sleep"), std::string::npos) << slept.out;
        }
    }
    // The JSON form must agree with the run above: changed on success, or the "unavailable" code
    // with status 1.
    auto json = cli({"sleep", "--json"});
    if (slept.status == 0) {
        EXPECT_EQ(json.status, 0);
        EXPECT_NE(json.out.find(R"("changed":true)"), std::string::npos) << json.out;
    } else {
        EXPECT_EQ(json.status, 1);
        EXPECT_NE(json.out.find(R"("code":"unavailable")"), std::string::npos) << json.out;
    }
}

TEST_F(KdeCli, AFractionalScaleIsShownAndReportedAsItIs) {
    // Virtual-1 at 1.5 gives a logical size of 1920 / 1.5 × 1080 / 1.5 = 1280 × 720.
    auto scaled = server_->doctor({"output.Virtual-1.scale.1.5"});
    ASSERT_EQ(server_->output("Virtual-1"), "1920,0 1920x1080 scale 1.5 rotation 1 priority 2") << scaled.out << scaled.err;
    auto list = cli({"list", "--lang", "en"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("1280 × 720  HiDPI 1.5x → 1920 × 1080"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("scale 1.5x"), std::string::npos) << list.out;
    auto json = nlohmann::json::parse(cli({"list", "--json"}).out);
    for (const auto& d : json["displays"]) {
        // The IDs in JSON are numbers and ids_ holds strings, so the number is turned into text
        // before comparing.
        bool fractional = std::to_string(d["id"].get<std::uint64_t>()) == ids_[1];
        EXPECT_EQ(d["scale"], fractional ? nlohmann::json(1.5) : nlohmann::json(1)) << d;
        EXPECT_EQ(d["currentMode"]["scale"], fractional ? nlohmann::json(1.5) : nlohmann::json(1)) << d;
        // Whole scales stay integers on the wire.
        if (!fractional) {
            EXPECT_TRUE(d["currentMode"]["scale"].is_number_integer()) << d;
        }
    }
    // The unscaled ids_[0] still offers the scaled entries: 1.5x gives 1280 × 720 and 2x gives 960
    // × 540.
    auto all = cli({"modes", ids_[0], "--all", "--lang", "en"});
    EXPECT_NE(all.out.find("1280 × 720  HiDPI 1.5x → 1920 × 1080"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("960 × 540  HiDPI 2x → 1920 × 1080"), std::string::npos) << all.out;
}

// A compositor of its own for each test, which the test stops or freezes.
class KdeCompositorLoss : public testing::Test {
protected:
    // Each test gets a compositor of its own and skips when none can be started. env_ names the
    // "kde" machine.
    void SetUp() override {
        std::string why;
        server_ = KWinServer::start(why);
        if (!server_) GTEST_SKIP() << "no headless compositor: " << why;
        env_ = server_->environment();
        env_["HALVANE_MACHINE"] = "kde";
    }
    std::unique_ptr<KWinServer> server_;
    CliHome home_;
    std::map<std::string, std::string> env_;
};

TEST_F(KdeCompositorLoss, ACompositorThatGoesAwayMidCommandIsOneLineAndStatusOne) {
    auto& server = server_;
    auto& home = home_;
    auto env = env_;
    auto list = home.run({"list"}, env);
    ASSERT_EQ(list.status, 0) << list.err;
    auto ids = listedDisplayIDs(list);
    ASSERT_FALSE(ids.empty()) << list.out;

    // The rotation's confirmation waits on an open standard input.
    env["HOME"] = home.home().string();
    // "sleep 8 |" keeps standard input open with no line, so rotate stays waiting for
    // confirmation. In the sh script, $0 is the program and $1 the last listed ID.
    pid_t pid = spawnProgram({"sh", "-c", "sleep 8 | \"$0\" rotate \"$1\" 180 --lang en", HALVANECTL, ids.back()}, env,
                             home.home() / ".out", home.home() / ".err");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server->stopCompositor();
    const std::string lost = "halvanectl: KWin's output management (kde_output_management_v2) went away with the compositor\n";
    // Polls up to 30 × 100 ms = 3 s for standard error to hold exactly the one line.
    for (int i = 0; i < 30 && readWhole(home.home() / ".err") != lost; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(readWhole(home.home() / ".err"), lost);
    EXPECT_EQ(waitForExit(pid), 1);

    auto after = home.run({"list", "--lang", "en"}, env);
    EXPECT_EQ(after.status, 1);
    // Only the first 55 characters are compared, because the socket path after "WAYL" depends on
    // the session.
    EXPECT_EQ(after.err.substr(0, 55), "halvanectl: cannot reach the Wayland compositor at WAYL") << after.err;
    // Exactly one newline means the failure is one line and no more.
    EXPECT_EQ(std::count(after.err.begin(), after.err.end(), '\n'), 1) << after.err;
    EXPECT_EQ(after.out, "");
}

// A compositor that hangs with its socket open: the command ends at its
// bound with one line naming the wait, never waits for good.
TEST_F(KdeCompositorLoss, ACompositorThatHangsIsOneLineAndStatusOneAtTheBound) {
    auto env = env_;
    env["HOME"] = home_.home().string();
    // A first list must succeed, which shows the compositor answered before it was frozen.
    ASSERT_EQ(home_.run({"list"}, env).status, 0);

    server_->freezeCompositor(true);
    bool hung = false;
    // The 60 s bound is the test's own; hung tells whether the program outlived it, while the
    // program itself must give up at 10 s.
    auto frozen = runProgramWithin({HALVANECTL, "list", "--lang", "en", "--json"}, env, std::chrono::seconds(60), hung);
    // The compositor is thawed before any assertion, so the closing list can reach it.
    server_->freezeCompositor(false);
    ASSERT_FALSE(hung);
    EXPECT_EQ(frozen.status, 1);
    EXPECT_NE(frozen.err.find("did not answer within 10 s"), std::string::npos) << frozen.err;
    // Even on failure, the JSON output carries the "no-machine" code.
    EXPECT_NE(frozen.out.find(R"("code":"no-machine")"), std::string::npos) << frozen.out;
    EXPECT_EQ(home_.run({"list"}, env).status, 0);
}

}  // namespace
}  // namespace halvane::test
