// caps, vcp and input against the default rig's monitors, through the real binary.
#include <gtest/gtest.h>

#include "support/Cli.h"

#include <fstream>

#include <fmt/format.h>

namespace halvane::test::ddc_e2e {
namespace {

using nlohmann::json;

// Each test starts from a fresh home holding the default rig. capsOfMonitor reads the rig on every
// call, so it returns the second monitor's string as currently written.
class DDCE2E : public testing::Test {
protected:
    CliHome home_{defaultRig()};
    std::string capsOfMonitor() const { return home_.rig()["monitors"][1]["capabilities"]; }
};

TEST_F(DDCE2E, CapsPrintsTheMonitorsOwnString) {
    auto run = home_.run({"caps", "2"});
    EXPECT_EQ(run.status, 0);
    // caps prints the monitor's string exactly, with one newline added.
    EXPECT_EQ(run.out, capsOfMonitor() + "\n");
    run = home_.run({"caps", "1"});
    // Display 1 has no DDC channel, so caps exits 1.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "No DDC channel for this display\n");
    EXPECT_EQ(home_.run({"caps", "1", "--lang", "zh"}).out, "这块屏没有 DDC 通道\n");
    // The monitor went quiet: caps asks the monitor itself every time, on the
    // rig and (with the Linux machines' behaviour) where strings are kept.
    for (bool linuxDDC : {false, true}) {
        auto rig = defaultRig();
        // In each mode the first read succeeds, so in the Linux mode a kept string exists when the
        // monitor goes silent.
        rig["system"]["linuxDDC"] = linuxDDC;
        home_.writeRig(rig);
        ASSERT_EQ(home_.run({"caps", "Orrin"}).out, capsOfMonitor() + "\n");
        rig["monitors"][1]["faults"] = {{"silent", true}};
        home_.writeRig(rig);
        // An empty argument and --refresh behave alike. With the monitor silent, both report no
        // string with status 0, so no earlier read is replayed.
        for (const char* refresh : {"", "--refresh"}) {
            run = home_.run({"caps", "Orrin", refresh});
            EXPECT_EQ(run.status, 0) << linuxDDC;
            EXPECT_EQ(run.out, "The monitor returned no capabilities string\n") << linuxDDC << refresh;
        }
    }
}

TEST_F(DDCE2E, KeptCapabilitiesSpareTheReadOnLinuxOnly) {
    // Counts trace entries holding the byte prefix this test treats as a capabilities request. The
    // trace grows across runs, so the counts are cumulative.
    auto requests = [&] {
        std::size_t n = 0;
        for (const auto& line : home_.trace()) n += line.find("data=0x51 [83 f3") != std::string::npos;
        return n;
    };
    // On the rig every process reads the string it needs afresh.
    ASSERT_EQ(home_.run({"input", "2", "hdmi1"}).status, 0);
    auto first = requests();
    // Reading the string takes more than two requests.
    EXPECT_GT(first, 2u);
    ASSERT_EQ(home_.run({"input", "2", "displayport1"}).status, 0);
    // A second switch repeats every request, so nothing was kept between processes.
    EXPECT_EQ(requests(), 2 * first);

    // As on Linux: a switch needs no capabilities; caps reads and keeps them,
    // and later processes read nothing of them.
    auto rig = home_.rig();
    rig["system"]["linuxDDC"] = true;
    home_.writeRig(rig);
    auto before = requests();
    EXPECT_EQ(home_.run({"input", "2", "hdmi1"}).out, "Input → HDMI 1\n");
    EXPECT_EQ(home_.run({"brightness", "2", "40"}).status, 0);
    // In the Linux mode, neither a switch nor a brightness change reads the string.
    EXPECT_EQ(requests(), before) << "a monitor met for the first time is asked for the feature only";
    EXPECT_EQ(home_.run({"caps", "2"}).out, capsOfMonitor() + "\n");
    auto kept = requests();
    EXPECT_EQ(home_.run({"input", "2"}).lines().at(1),
              "Monitor supports: DisplayPort 1, DisplayPort 2, HDMI 1, HDMI 2, USB-C");
    // Listing inputs after caps uses the kept string, so the count stays put.
    EXPECT_EQ(requests(), kept);
    // The monitor's new string is seen at the next caps, and kept.
    rig = home_.rig();
    rig["monitors"][1]["capabilities"] = "(vcp(10 60(11 12)))";
    home_.writeRig(rig);
    // The new string shows at the next caps and replaces the kept one, so the listing narrows to
    // the two inputs it names.
    EXPECT_EQ(home_.run({"caps", "2"}).out, "(vcp(10 60(11 12)))\n");
    EXPECT_EQ(home_.run({"input", "2"}).lines().at(1), "Monitor supports: HDMI 1, HDMI 2");
}

// A capabilities read cut short: the switch goes ahead (selecting needs no
// capabilities), the listing shows what the arrived part names and says on
// standard error that it was cut short, and nothing of it is kept.
TEST_F(DDCE2E, ACapabilitiesStringCutShortListsWhatArrived) {
    // Only the non-Linux mode is also run in Chinese; the note on standard error follows the
    // language.
    struct Case {
        bool linuxDDC;
        const char* language;
        const char* note;
    } cases[] = {
        {false, "en", "halvanectl: the monitor's capabilities string was cut short; only what arrived is listed\n"},
        {true, "en", "halvanectl: the monitor's capabilities string was cut short; only what arrived is listed\n"},
        {false, "zh", "halvanectl: 显示器的 capabilities 没有读完整，只列出读到的部分\n"},
    };
    for (const auto& c : cases) {
        auto rig = defaultRig();
        rig["system"]["linuxDDC"] = c.linuxDDC;
        // The fourth chunk never comes, in every run: 96 bytes arrive, the
        // vcp section unclosed, so no input can be listed from them.
        auto caps = capsOfMonitor();
        rig["monitors"][1]["faults"] = {{"failChunk", {{"index", 3}, {"times", 4}}}};
        home_.writeRig(rig);
        auto run = home_.run({"input", "2", "hdmi1", "--lang", c.language});
        EXPECT_EQ(run.status, 0) << c.linuxDDC;
        EXPECT_EQ(run.out, std::string(c.language == std::string("en") ? "Input → HDMI 1\n" : "输入源 → HDMI 1\n"));
        // The switch still writes input 0x11 although the string could not be read whole.
        EXPECT_EQ(home_.rig()["monitors"][1]["vcp"]["60"][0], 0x11);
        run = home_.run({"input", "2", "--lang", c.language});
        EXPECT_EQ(run.status, 0);
        // Only the current-input line prints, because the arrived part names no input to list; the
        // note goes to standard error instead.
        EXPECT_EQ(run.lines().size(), 1u) << run.out;
        EXPECT_EQ(run.err, c.note) << c.linuxDDC;
        run = home_.run({"input", "2", "hdmi 1", "--lang", "en"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "Unknown input. This monitor supports: —\n");
        // This run passes --lang en whatever the case's language, hence the English note from the
        // first case.
        EXPECT_EQ(run.err, cases[0].note);
        // caps shows what arrived, as it arrived; nothing of it is kept.
        EXPECT_EQ(home_.run({"caps", "2"}).out, caps.substr(0, 96) + "\n");
        rig["monitors"][1].erase("faults");
        home_.writeRig(rig);
        // With the fault gone the listing is whole and carries no note, which shows nothing of the
        // partial read was kept.
        run = home_.run({"input", "2", "--lang", c.language});
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.lines().size(), 2u);
    }
}

TEST_F(DDCE2E, VcpReadsOneKnownCode) {
    auto run = home_.run({"vcp", "2", "10"});
    EXPECT_EQ(run.status, 0);
    // Codes are hex with or without 0x. The percentage is current over max, 60 of 100 here.
    EXPECT_EQ(run.out, "VCP 0x10: current=60 max=100 (60%)\n");
    EXPECT_EQ(home_.run({"vcp", "2", "0x62"}).out, "VCP 0x62: current=40 max=100 (40%)\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } failures[] = {
        {{"vcp", "2", "0X10"}, "Usage: halvanectl vcp <disp> <hex code>\n"},
        {{"vcp", "2"}, "Usage: halvanectl vcp <disp> <hex code>\n"},
        {{"vcp", "2", "zz"}, "Usage: halvanectl vcp <disp> <hex code>\n"},
        {{"vcp", "2", "100"}, "Usage: halvanectl vcp <disp> <hex code>\n"},
        {{"vcp", "1", "10"}, "Usage: halvanectl vcp <disp> <hex code>\n"},
        {{"vcp", "2", "0x14"}, "Not a VCP code Halvane knows\n"},
        {{"vcp", "9", "10"}, "No such display: 9\nAvailable: 1=Built-in Panel, 2=Orrin Studio 27 4K, 3=Kestrel QHD 27, 4=Lounge TV\n"},
    };
    // A capital X prefix, a missing code, non-hex text, a value above one byte and a display
    // without DDC all give the usage line. A well-formed code outside the known set and an unknown
    // display each give their own message; the unknown display's message is followed by the
    // available displays.
    for (const auto& c : failures) {
        run = home_.run(c.args);
        EXPECT_EQ(run.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    }
    // A display without DDC/CI gets the usage line in either language; a
    // document tells it from a malformed code.
    struct Refusal {
        std::vector<std::string> args;
        std::string out, code;
    } refusals[] = {
        {{"vcp", "1", "10", "--lang", "zh"}, "用法: halvanectl vcp <屏> <十六进制码>\n", ""},
        {{"vcp", "4", "10", "--lang", "en"}, "Usage: halvanectl vcp <disp> <hex code>\n", ""},
        {{"vcp", "1", "10", "--json"}, "", "no-ddc"},
        {{"vcp", "1", "--json"}, "", "no-ddc"},
        {{"vcp", "2", "zz", "--json"}, "", "usage"},
    };
    // In --json mode the same message comes with a code that tells no-ddc from usage. A missing
    // code on display 1 still reports no-ddc.
    for (const auto& c : refusals) {
        run = home_.run(c.args);
        EXPECT_EQ(run.status, 1) << ::testing::PrintToString(c.args);
        if (c.code.empty()) {
            EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
            continue;
        }
        auto doc = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_EQ(doc["error"]["code"], c.code) << run.out;
        EXPECT_EQ(doc["error"]["message"], "Usage: halvanectl vcp <disp> <hex code>") << run.out;
    }
    // The wire: one Get VCP Feature request, one 12-byte reply.
    auto trace = home_.trace();
    // The first two trace entries come from the first vcp run: one request written and one 12-byte
    // reply read, both on link 1.
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[0], "i2c write link=1 chip=0x37 data=0x51 [82 01 10 ac]");
    EXPECT_EQ(trace[1], "i2c read link=1 chip=0x37 offset=0x51 len=12 -> [6e 88 02 00 10 00 00 64 00 3c fc 00]");
}

TEST_F(DDCE2E, InputShowsAndSwitchesAndPersists) {
    auto run = home_.run({"input", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "Current input: DisplayPort 1\n"
              "Monitor supports: DisplayPort 1, DisplayPort 2, HDMI 1, HDMI 2, USB-C\n");
    // Input names ignore case but not spacing: HDMI1 works here, while hdmi 1 below fails.
    run = home_.run({"input", "2", "HDMI1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Input → HDMI 1\n");
    EXPECT_EQ(home_.rig()["monitors"][1]["vcp"]["60"][0], 0x11);
    EXPECT_EQ(home_.run({"input", "2"}).lines()[0], "Current input: HDMI 1");
    for (const char* code : {"0x0f", "f", "0x0F"}) {
        // Switching to HDMI 2 first makes each numeric form's effect visible. 0x0f, f and 0x0F all
        // set 0x0F, which is reported as DisplayPort 1.
        home_.run({"input", "2", "hdmi2"});
        run = home_.run({"input", "2", code});
        EXPECT_EQ(run.out, "Input → DisplayPort 1\n") << code;
        EXPECT_EQ(home_.rig()["monitors"][1]["vcp"]["60"][0], 0x0F) << code;
    }
    run = home_.run({"input", "2", "hdmi 1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Unknown input. This monitor supports: DisplayPort 1, DisplayPort 2, HDMI 1, HDMI 2, USB-C\n");
    // A code the monitor does not list is still sent, and it is shown as a raw input number.
    run = home_.run({"input", "2", "0x05", "--lang", "zh"});
    EXPECT_EQ(run.out, "输入源 → 输入 0x05\n");
    // No strict-timing request was ever dropped.
    for (const auto& line : home_.trace()) EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
}

TEST_F(DDCE2E, InputsFromACapabilitiesStringWithoutSpaces) {
    auto rig = home_.rig();
    // The vcp list packs codes as two hex digits with no separators, and 60(0F1112) still yields
    // three inputs.
    rig["monitors"][1]["capabilities"] = "(prot(monitor)type(lcd)model(X)vcp(02041012(0105)60(0F1112) D6 (0104))mccs_ver(2.2))";
    home_.writeRig(rig);
    auto run = home_.run({"input", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Current input: DisplayPort 1\nMonitor supports: DisplayPort 1, HDMI 1, HDMI 2\n");
}

TEST_F(DDCE2E, AnAirPlayDisplayListedFirstShiftsNoMonitor) {
    auto rig = home_.rig();
    json tv = {{"id", 7}, {"screen", {{"name", "Living Room TV"}}}, {"coreDisplay", {{"kCGDisplayIsAirPlay", true}}}};
    // Inserting an AirPlay display second in the list leaves the monitor links as they were:
    // display 2 stays on link 1 and display 3 on link 2.
    rig["displays"].insert(rig["displays"].begin() + 1, tv);
    home_.writeRig(rig);
    auto run = home_.run({"vcp", "2", "10"});
    EXPECT_EQ(run.out, "VCP 0x10: current=60 max=100 (60%)\n");
    ASSERT_FALSE(home_.trace().empty());
    EXPECT_EQ(home_.trace()[0], "i2c write link=1 chip=0x37 data=0x51 [82 01 10 ac]");
    auto traffic = home_.trace().size();
    run = home_.run({"vcp", "3", "10"});
    EXPECT_EQ(run.out, "VCP 0x10: current=45 max=100 (45%)\n");
    ASSERT_GT(home_.trace().size(), traffic);
    EXPECT_EQ(home_.trace()[traffic], "i2c write link=2 chip=0x37 data=0x51 [82 01 10 ac]");
    // The AirPlay display has no DDC, so vcp on it exits 1.
    EXPECT_EQ(home_.run({"vcp", "7", "10"}).status, 1);
}

TEST_F(DDCE2E, HexCodesLoseEachPrefixOnce) {
    // "00xx10" loses one "0x" and is left as "0x10", which does not parse.
    auto run = home_.run({"vcp", "2", "00xx10"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Usage: halvanectl vcp <disp> <hex code>\n");
    // A doubled prefix reads as 0x10.
    EXPECT_EQ(home_.run({"vcp", "2", "0x0x10"}).out, "VCP 0x10: current=60 max=100 (60%)\n");
    run = home_.run({"input", "2", "00xx11"});
    EXPECT_EQ(run.status, 1);
    // input rejects the same shape as an unknown input.
    EXPECT_EQ(run.lines()[0].rfind("Unknown input.", 0), 0u);
}

TEST_F(DDCE2E, InputWithoutDDC) {
    // Without DDC, showing the input gives a dash with status 0, a switch fails with status 0, and
    // an unknown name still exits 1.
    auto run = home_.run({"input", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Current input: —\n");
    run = home_.run({"input", "1", "hdmi1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Failed (requires DDC)\n");
    run = home_.run({"input", "1", "what"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Unknown input. This monitor supports: —\n");
}

TEST_F(DDCE2E, ChannelOverridesFromTheSuite) {
    // An override that names a link that is not there: no channel, one error line.
    std::filesystem::create_directories(home_.home() / "Library/Preferences");
    auto rig = home_.rig();
    // The override key joins the display's vendor, model and serial from the rig with hyphens. The
    // value names channel 5, while the log line below reports only two available.
    auto key = fmt::format("{}-{}-{}", rig["displays"][1]["vendor"].get<int>(), rig["displays"][1]["model"].get<int>(),
                           rig["displays"][1]["serial"].get<long>());
    std::ofstream(home_.home() / "Library/Preferences/com.tarnwick.halvane.settings.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ddcChannelOverrides</key>"
           "<dict><key>" + key + "</key><integer>5</integer></dict></dict></plist>\n";
    // Without verbose output the failure goes only to the log: status 1 and nothing on standard
    // error.
    auto run = home_.run({"caps", "2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(home_.readFile("Library/Logs/Halvane/halvane.log").find("ERROR no DDC channel 5 for Orrin Studio 27 4K (2 available)"),
              std::string::npos);
    // --verbose echoes the engines' entries to standard error.
    run = home_.run({"caps", "2", "--verbose"});
    // Error entries carry a "!!" prefix.
    EXPECT_EQ(run.err, "!! no DDC channel 5 for Orrin Studio 27 4K (2 available)\n");
    // The short flag works before the subcommand, and info entries carry a middle dot.
    run = home_.run({"-v", "vcp", "3", "10"});
    EXPECT_EQ(run.err, "\u00b7 DDC channel 1 bound to Kestrel QHD 27\n");
    EXPECT_EQ(run.out, "VCP 0x10: current=45 max=100 (45%)\n");
}

}  // namespace
}  // namespace halvane::test::ddc_e2e
