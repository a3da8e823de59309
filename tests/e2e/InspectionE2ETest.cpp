// The inspection commands through the real binary: compat, log and name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "support/Cli.h"
#include "support/TestData.h"

namespace halvane::test::inspection_e2e {
namespace {

using nlohmann::json;

TEST(InspectionE2E, CompatOnTheDefaultRigIsAllClear) {
    CliHome home;
    auto run = home.run({"compat", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    auto lines = run.lines();
    // Sixteen check rows, a blank line, then the summary.
    ASSERT_EQ(lines.size(), 18u) << run.out;
    // Each row is a mark, two spaces, then a name padded to a fixed column, then the detail.
    EXPECT_EQ(lines[0], "✅  macOS                                   26.1.0 (25B78)");
    EXPECT_EQ(lines[3], "✅  CGSGetDisplayModeDescriptionOfLength    HiDPI mode list");
    // Names of 38 and 39 characters are followed by exactly two spaces.
    EXPECT_EQ(lines[11], "✅  CoreDisplay_DisplayCreateInfoDictionary  display identity");
    EXPECT_EQ(lines[16], "");
    EXPECT_EQ(lines[17], "All clear — every channel Halvane depends on is available on this machine.");
}

TEST(InspectionE2E, CompatCountsWhatIsMissingAndStillSucceeds) {
    // An OS version below the 26.0 floor plus two withheld entry points make 1 + 2 = 3
    // unavailable, and compat still exits 0.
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
    // The log lives under the home at Library/Logs/Halvane/halvane.log. A missing file is no
    // error.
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
    // The count applies to the pieces between newlines, including the empty piece after the final
    // newline. So 2 prints "three" and that empty piece, 1 prints only the empty piece, and 0
    // prints nothing before the footer. A missing count, a non-number like "abc", and counts
    // beyond range in either direction print everything.
    for (const auto& c : cases) {
        run = home.run(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    }
}

TEST(InspectionE2E, NameShowsSetsAndRestores) {
    CliHome home;
    // The key shown in brackets does not change when the display is renamed.
    const std::string key = "11892-9270-0";
    auto run = home.run({"name", "3", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Kestrel QHD 27  (" + key + ")\n");

    // The name is stored verbatim, surrounding spaces included, and echoed inside curly quotes.
    run = home.run({"name", "3", "  Desk Left  ", "--lang", "en"});
    EXPECT_EQ(run.out, "Renamed to “  Desk Left  ”\n");
    run = home.run({"name", "3", "--lang", "en"});
    // With a custom name the first line shows it, and a second line gives it again with the way to
    // undo it.
    EXPECT_EQ(run.out, "  Desk Left    (" + key + ")\nCustom name:   Desk Left   (pass - to restore the system name)\n");
    // The custom name also picks the display: "Desk" finds display 3.
    EXPECT_EQ(home.run({"name", "Desk", "--lang", "zh"}).lines()[1], "自定义名称：  Desk Left  （用 - 恢复系统名称）");

    // A blank name is no name: the system name is back, and the message says so.
    EXPECT_EQ(home.run({"name", "3", " \t ", "--lang", "en"}).out, "System name restored\n");
    // Whitespace-only names restore the system name in either language.
    EXPECT_EQ(home.run({"name", "3", "   ", "--lang", "zh"}).out, "已恢复系统名称\n");
    EXPECT_EQ(home.run({"name", "3", "--lang", "en"}).out, "Kestrel QHD 27  (" + key + ")\n");

    // A name is set first so that "-" has something to restore.
    home.run({"name", "3", "Desk"});
    EXPECT_EQ(home.run({"name", "3", "-", "--lang", "en"}).out, "System name restored\n");
    EXPECT_EQ(home.run({"name", "3", "-", "--lang", "zh"}).out, "已恢复系统名称\n");
    EXPECT_EQ(home.run({"name", "3", "--lang", "en"}).out, "Kestrel QHD 27  (" + key + ")\n");

    run = home.run({"name", "nothing-like-it", "--lang", "en"});
    // A name that matches no display fails with status 1.
    EXPECT_EQ(run.status, 1);
}

// Two lowercase hex digits per byte, the form the rig's EDID data field takes.
std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// A rig whose second display has no DDC link and carries its EDID in the
// registry, with the vendor and product the block names.
json rigWithRegistryEDID(const std::string& edid) {
    // The vendor is read from bytes 8 and 9, high byte first, and the model from bytes 10 and 11,
    // low byte first. With bytes 0x10 0xac 0xc4 0xa0 that gives vendor 0x10ac and model 0xa0c4, so
    // the display matches its own block.
    auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(edid.at(i))); };
    // Display 1 is built in and has no EDID. Display 2's block sits in its framebuffer properties.
    return {{"displays",
             {{{"id", 1}, {"builtin", true}, {"main", true}},
              {{"id", 2},
               {"vendor", byte(8) << 8 | byte(9)},
               {"model", byte(10) | byte(11) << 8},
               {"framebuffer", {{"properties", {{"EDID", {{"data", hex(edid)}}}}}}}}}}};
}

TEST(InspectionE2E, EdidSummaryAndHexDumpOfARealBlockWithExtensions) {
    // The test is skipped where the test data files are absent.
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    auto edid = testDataFile("edid/lg-ultragear-gsm5bd3.bin");
    ASSERT_EQ(edid.size(), 384u);
    CliHome home(rigWithRegistryEDID(edid));
    auto run = home.run({"edid", "2"});
    EXPECT_EQ(run.status, 0);
    auto lines = run.lines();
    // One summary line plus one dump line per 16 bytes: 1 + 384 / 16 = 25.
    ASSERT_EQ(lines.size(), 1u + 384 / 16) << run.out;
    EXPECT_TRUE(lines[0].starts_with("GSM ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" · 384 bytes")) << lines[0];
    // The first eight bytes are the fixed header; the rest of the row is bytes 8 to 15 of the
    // file.
    EXPECT_EQ(lines[1], "00 ff ff ff ff ff ff 00 " + [&] {
                  std::string rest;
                  for (int i = 8; i < 16; ++i) rest += fmt::format("{:02x} ", static_cast<unsigned char>(edid[i]));
                  return rest;
              }());
    // Each byte prints as two hex digits and a space, so a full row is 48 characters.
    EXPECT_EQ(lines.back().size(), 16u * 3);
}

TEST(InspectionE2E, EdidExportAndItsFailures) {
    // A 128-byte block: the 12 header bytes, the two bytes at 18 and 19, and zeros elsewhere.
    std::string edid(128, '\0');
    const char header[] = "\x00\xff\xff\xff\xff\xff\xff\x00\x10\xac\xc4\xa0";
    std::copy(header, header + 12, edid.begin());
    edid[18] = 1, edid[19] = 3;
    CliHome home(rigWithRegistryEDID(edid));
    // "~" expands to the home folder.
    auto run = home.run({"edid", "2", "~/edid.bin", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Wrote " + (home.home() / "edid.bin").string() + " (128 bytes)\n");
    EXPECT_EQ(home.readFile("edid.bin"), edid);

    // A missing folder is not created. The system's error text follows the path.
    run = home.run({"edid", "2", "~/no/such/folder/edid.bin", "--lang", "en"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Could not write " + (home.home() / "no/such/folder/edid.bin").string() +
                           ": No such file or directory\n");

    // The built-in display has no EDID, which gives status 1.
    run = home.run({"edid", "1", "--lang", "en"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "This display exposes no EDID\n");
    EXPECT_EQ(home.run({"edid", "1", "--lang", "zh"}).out, "这块屏没有提供 EDID\n");

    // Written into what the path names: through a link to its target, into a
    // device, or to standard output with "-"; never replaced by a new file.
    std::filesystem::create_symlink(home.home() / "target.bin", home.home() / "link.bin");
    std::ofstream(home.home() / "target.bin") << std::string(300, 'x');
    EXPECT_EQ(home.run({"edid", "2", "~/link.bin"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(home.home() / "link.bin"));
    // The target held 300 bytes and now holds exactly the 128 written, and the link is still a
    // link.
    EXPECT_EQ(home.readFile("target.bin"), edid);
    run = home.run({"edid", "2", "-"});
    EXPECT_EQ(run.status, 0);
    // "-" writes the raw bytes to standard output with no message.
    EXPECT_EQ(run.out, edid);
    // Runs only where /dev/full exists and is writable.
    if (::access("/dev/full", W_OK) == 0) {
        run = home.run({"edid", "2", "/dev/full", "--lang", "en"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "Could not write /dev/full: No space left on device\n");
        struct stat info {};
        // The device is still a character device, so the failed write did not replace it with a
        // file.
        EXPECT_TRUE(::stat("/dev/full", &info) == 0 && S_ISCHR(info.st_mode));
    }

    // Present but not decodable: nothing printed.
    CliHome garbled(rigWithRegistryEDID(std::string(128, '\x11')));
    // An EDID that cannot be decoded still exits 0, unlike one that is absent.
    run = garbled.run({"edid", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

TEST(InspectionE2E, ARegistryEDIDCountsOnlyForTheDisplayItNames) {
    std::string edid(128, '\0');
    const char header[] = "\x00\xff\xff\xff\xff\xff\xff\x00\x10\xac\xc4\xa0";
    std::copy(header, header + 12, edid.begin());
    edid[18] = 1, edid[19] = 3;
    // Another display's block on this display's entry: not this display's EDID.
    for (auto [vendor, model] : {std::pair{0x10ad, 0xa0c4}, std::pair{0x10ac, 0xa0c5}}) {
        auto rig = rigWithRegistryEDID(edid);
        rig["displays"][1]["vendor"] = vendor;
        rig["displays"][1]["model"] = model;
        CliHome home(rig);
        auto run = home.run({"edid", "2", "--lang", "en"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "This display exposes no EDID\n");
        // details agrees with edid that there is none.
        EXPECT_NE(home.run({"details", "2", "--lang", "en"}).out.find("EDID                not exposed by this display"),
                  std::string::npos);
    }
}

TEST(InspectionE2E, ALogThatIsNoPlainFileNeitherHangsNorStopsACommand) {
    CliHome home(defaultRig());
    auto log = home.home() / "Library/Logs/Halvane/halvane.log";
    std::filesystem::create_directories(log.parent_path());
    auto noLog = "No log yet: " + log.string() + "\n";

    // A FIFO with no reader: commands that log finish, and `log` does not wait.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // A blocking open for writing on a FIFO with no reader would wait. The brightness change must
    // still finish and report.
    auto run = home.run({"brightness", "2", "40", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Orrin Studio 27 4K  brightness → 40%  via DDC\n");
    // log neither waits on the FIFO nor reads it. It treats it as no log.
    EXPECT_EQ(home.run({"log", "--lang", "en"}).out, noLog);
    std::filesystem::remove(log);

    // A folder.
    std::filesystem::create_directories(log);
    // A folder in the log's place is treated as no log, and logging commands still succeed.
    EXPECT_EQ(home.run({"log", "--lang", "en"}).out, noLog);
    EXPECT_EQ(home.run({"brightness", "2", "40"}).status, 0);
    std::filesystem::remove(log);

    // A link is not written through, nor read.
    auto elsewhere = home.home() / "elsewhere.txt";
    std::ofstream(elsewhere) << "keep\n";
    std::filesystem::create_symlink(elsewhere, log);
    EXPECT_EQ(home.run({"brightness", "2", "40"}).status, 0);
    // The link's target keeps its content.
    EXPECT_EQ(home.readFile("elsewhere.txt"), "keep\n");
    EXPECT_EQ(home.run({"log", "--lang", "en"}).out, noLog);
    std::filesystem::remove(log);

    // A huge file: only its tail is read.
    {
        std::ofstream big(log);
        big << "first line\n";
    }
    // 6 << 30 bytes makes a 6 GiB file without writing the data.
    std::filesystem::resize_file(log, 6ull << 30);  // sparse
    {
        std::ofstream big(log, std::ios::app);
        big << "\nsecond to last\nlast\n";
    }
    // The last two pieces are "last" and the empty one after it, so only "last" prints before the
    // footer.
    run = home.run({"log", "2", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "last\n\n— " + log.string() + "\n");
}

TEST(InspectionE2E, DiagOnTheDefaultRig) {
    CliHome home;
    auto run = home.run({"diag", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    auto lines = run.lines();
    ASSERT_GE(lines.size(), 3u) << run.out;
    // The default rig offers two external DDC channels.
    EXPECT_EQ(lines[0], "DDC available: yes   external DDC channels: 2");
    EXPECT_EQ(lines[1], "Soft disconnect: supported");
    EXPECT_EQ(lines[2], "");
    // The built-in display's key is the word builtin.
    EXPECT_EQ(lines[3], "[1] Built-in Panel  key=builtin");
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "    Input      : HDMI 1") != lines.end()) << run.out;
    // The AirPlay display has no input line: its block ends the report after five lines.
    ASSERT_GE(lines.size(), 6u);
    // Display 4's header is six lines from the end, followed by its five lines with Rotation and
    // Modes last.
    EXPECT_TRUE(lines[lines.size() - 6].starts_with("[4] Lounge TV  key=")) << run.out;
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("    Rotation   : ")) << run.out;
    EXPECT_TRUE(lines.back().starts_with("    Modes      : ")) << lines.back();
    EXPECT_EQ(home.run({"diag", "--lang", "zh"}).lines()[1], "软断开支持: 是");
}

// The rig counts the external links, as many as it offers whether or not a
// monitor answers on them; the Linux machines count the monitors that answer.
TEST(InspectionE2E, DiagCountsLinksOnTheRigAndAnsweringMonitorsOnLinux) {
    // One home is kept and its rig rewritten each pass. Monitor 2's silent fault is set before the
    // loop, so it holds in both passes.
    CliHome home{defaultRig()};
    auto rig = defaultRig();
    rig["monitors"][2]["faults"] = {{"silent", true}};
    for (auto [linuxDDC, count] : {std::pair{false, 2}, std::pair{true, 1}}) {
        rig["system"]["linuxDDC"] = linuxDDC;
        home.writeRig(rig);
        auto lines = home.run({"diag", "--lang", "en"}).lines();
        ASSERT_FALSE(lines.empty());
        // The rig reports 2 channels although one monitor is silent; the Linux count of monitors
        // that answer gives 1.
        EXPECT_EQ(lines[0], fmt::format("DDC available: yes   external DDC channels: {}", count)) << linuxDDC;
    }
}

TEST(InspectionE2E, DetailsOnTheDefaultRig) {
    CliHome home;
    auto run = home.run({"details", "2", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    auto lines = run.lines();
    ASSERT_GT(lines.size(), 10u) << run.out;
    EXPECT_EQ(lines[0], "Orrin Studio 27 4K");
    // The title is underlined with box-drawing characters.
    EXPECT_EQ(lines[1], "──────────────────");
    // Labels are padded to 20 columns: "Persistent key" is 14 characters plus 6 spaces.
    EXPECT_EQ(lines[4], "Persistent key      15950-10023-16843009");
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "DDC                 available") != lines.end()) << run.out;
    // A display that cannot be found fails with status 1.
    EXPECT_EQ(home.run({"details", "nothing"}).status, 1);
}

}  // namespace
}  // namespace halvane::test::inspection_e2e
