// hidpi through the real binary: the plan, install and remove through the
// rig's administrator dialog, cancel and failure, and the installed file read
// back by an independent property-list reader (Python's plistlib).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "support/Cli.h"

namespace halvane::test::hidpi_e2e {
namespace {

using nlohmann::json;

// The override path for the Kestrel display. Its hexadecimal vendor and product numbers reappear
// as DisplayVendorID and DisplayProductID in the installed file.
constexpr const char* kPath = "/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-2e74/DisplayProductID-2436";

// The default rig, plus a display that reports no modes at all.
json hidpiRig(json administrator = json::object()) {
    // An empty administrator object lets the dialog approve, as the install test's trace shows;
    // the other tests pass "cancel" or "fail" here.
    auto rig = defaultRig();
    rig["administrator"] = std::move(administrator);
    // Display 40 has a vendor, model, bounds and screen name but no modes, so it has no native
    // size to build an override from.
    rig["displays"].push_back({{"id", 40},
                               {"vendor", 1},
                               {"model", 2},
                               {"bounds", {{"x", -800}, {"y", 0}, {"width", 800}, {"height", 600}}},
                               {"screen", {{"name", "Modeless"}}}});
    return rig;
}

// The installed override file as plistlib reads it, entries in hexadecimal.
json readWithPlistlib(const std::filesystem::path& file) {
    // The script loads the file with plistlib and turns each data entry of scale-resolutions into
    // a hex string, since JSON has no bytes. It prints the dictionary as JSON, taking the path as
    // its first argument.
    std::string command =
        "python3 -c 'import json, plistlib, sys\n"
        "d = plistlib.load(open(sys.argv[1], \"rb\"))\n"
        "d[\"scale-resolutions\"] = [e.hex() for e in d[\"scale-resolutions\"]]\n"
        "print(json.dumps(d))' \"" + file.string() + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string out;
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // A failed popen or a non-zero exit gives null.
    if (::pclose(pipe) != 0) return nullptr;
    // Output that does not parse gives a discarded value rather than an exception. Either way the
    // caller's is_object check then fails.
    return json::parse(out, nullptr, false);
}

// Keeps only the trace lines for privileged work, so tests can count the dialogs and commands and
// check their order.
std::vector<std::string> administratorTrace(const CliHome& home) {
    std::vector<std::string> lines;
    for (const auto& line : home.trace())
        if (line.starts_with("administrator")) lines.push_back(line);
    return lines;
}

TEST(HiDPIE2E, ShowsThePlanInBothLanguages) {
    CliHome home(hidpiRig());
    // No action, "list" and "show" must all print the same plan.
    for (std::vector<std::string> args : {std::vector<std::string>{"hidpi", "Kestrel"}, {"hidpi", "Kestrel", "list"},
                                          {"hidpi", "Kestrel", "show"}}) {
        args.insert(args.end(), {"--lang", "en"});
        auto r = home.run(args);
        EXPECT_EQ(r.status, 0);
        auto lines = r.lines();
        ASSERT_GE(lines.size(), 12u) << r.out;
        // Eleven lines: target, path, installed state, a heading, five sizes, a blank line and the
        // XML declaration. Each HiDPI size is half its pixel size in both directions: 3840 × 2160
        // pixels shows as 1920 × 1080, and 3412 × 1920 as 1706 × 960.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 11),
                  (std::vector<std::string>{"Target: Kestrel QHD 27", std::string("Path: ") + kPath, "Installed: no",
                                            "HiDPI sizes it would add:", "  1920 × 1080   (3840 × 2160 pixels)",
                                            "  1706 × 960   (3412 × 1920 pixels)", "  1280 × 720   (2560 × 1440 pixels)",
                                            "  1066 × 600   (2132 × 1200 pixels)", "  854 × 480   (1708 × 960 pixels)", "",
                                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"}));
        // The product name in the file gains " (HiDPI)".
        EXPECT_NE(r.out.find("<string>Kestrel QHD 27 (HiDPI)</string>"), std::string::npos);
        EXPECT_TRUE(r.out.ends_with("</plist>\n\n")) << r.out;
    }
    // The display number 3 picks the same target as the name Kestrel.
    auto zh = home.run({"hidpi", "3", "--lang", "zh"});
    EXPECT_EQ(zh.status, 0);
    auto lines = zh.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"目标：Kestrel QHD 27", std::string("路径：") + kPath, "已安装：否",
                                        "将加入的 HiDPI 档位：", "  1920 × 1080   (3840 × 2160 像素)"}));
    // Showing a plan never opens the administrator dialog.
    EXPECT_TRUE(administratorTrace(home).empty());
}

TEST(HiDPIE2E, PrintsTheOverrideFileAsItWouldBeWritten) {
    CliHome home(hidpiRig());
    // The "plist" field of the --json output is the exact file text that the plain output must
    // match.
    auto file = json::parse(home.run({"hidpi", "Kestrel", "--json"}).out)["plist"].get<std::string>();
    ASSERT_NE(file.find("\n\t<key>"), std::string::npos) << file;  // indented with tabs
    for (const char* language : {"en", "zh"}) {
        auto r = home.run({"hidpi", "Kestrel", "--lang", language});
        EXPECT_EQ(r.status, 0) << language;
        auto start = r.out.find("\n\n<?xml");
        ASSERT_NE(start, std::string::npos) << r.out;
        // The file after the empty line, tabs and all, in one print.
        EXPECT_EQ(r.out.substr(start + 2), file + "\n") << language;
    }
}

TEST(HiDPIE2E, NoNativeSizeMeansNoOverride) {
    CliHome home(hidpiRig());
    // Every action fails the same way, with status 1, before any privileged step.
    for (const char* action : {"show", "install", "remove"}) {
        auto r = home.run({"hidpi", "Modeless", action, "--lang", "en"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Could not build an override\n");
    }
    auto zh = home.run({"hidpi", "Modeless", "--lang", "zh"});
    EXPECT_EQ(zh.out, "无法生成覆盖文件\n");
    EXPECT_TRUE(administratorTrace(home).empty());
}

TEST(HiDPIE2E, InstallsAndRemovesUnderTheRigsSystemFolder) {
    CliHome home(hidpiRig());
    // A temporary folder whose name tries every way out of shell quoting.
    auto temporary = home.home() / "tmp it's \"q\" \\ $(touch pwned) `touch pwned2` ${HOME}\nnext";
    std::filesystem::create_directories(temporary);
    // The rig's system folder sits under the home, and kPath loses its leading slash to be joined
    // under it.
    auto installed = home.home() / "system" / std::string(kPath).substr(1);

    // TMPDIR makes the staging copy land in the folder with the awkward name.
    auto r = home.run({"hidpi", "Kestrel", "install", "--lang", "en"}, {{"TMPDIR", temporary.string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines(), (std::vector<std::string>{
                             std::string("Writing ") + kPath + " — needs an admin password, effective after a restart.",
                             "Written"}));
    // The file is read back with an independent reader, so a mistake shared by writer and reader
    // in the binary would still be caught.
    auto file = readWithPlistlib(installed);
    ASSERT_TRUE(file.is_object()) << file;
    EXPECT_EQ(file, (json{{"DisplayProductName", "Kestrel QHD 27 (HiDPI)"},
                          {"DisplayVendorID", 0x2e74},
                          {"DisplayProductID", 0x2436},
                          {"scale-resolutions",
                           {"00000f00000008700000000100200000", "00000d54000007800000000100200000",
                            "00000a00000005a00000000100200000", "00000854000004b00000000100200000",
                            "000006ac000003c00000000100200000"}}}));
    // The chown is recorded in the rig under fileOwners, keyed by the machine path.
    EXPECT_EQ(home.rig()["fileOwners"][kPath], "root:wheel");
    // The staged copy is deleted once installed.
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
    // No command substitution from the folder name ran.
    EXPECT_FALSE(std::filesystem::exists(home.home() / "pwned"));

    // Exactly the intended operations, on exactly the intended files.
    auto trace = administratorTrace(home);
    // Four entries in this order: approve, mkdir -p of the parent, cp from the staging file,
    // chown. Each path appears JSON-quoted, the form json(...).dump() produces.
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0], "administrator dialog approve");
    // The parent folder is kPath cut at its last slash.
    EXPECT_EQ(trace[1], "administrator mkdir -p " + json(std::string(kPath).substr(0, std::string(kPath).rfind('/'))).dump());
    // The staging name continues past "halvane-override-", so only this prefix and the ".plist"
    // ending of the cp line are checked.
    auto copy = std::string("administrator cp ") + json((temporary / "halvane-override-").string()).dump();
    copy.pop_back();  // the closing quote: the file name goes on with the UUID
    EXPECT_TRUE(trace[2].starts_with(copy)) << trace[2];
    EXPECT_TRUE(trace[2].ends_with(".plist\" " + json(kPath).dump())) << trace[2];
    EXPECT_EQ(trace[3], "administrator chown root:wheel " + json(kPath).dump());

    auto shown = home.run({"hidpi", "Kestrel", "--lang", "en"});
    EXPECT_EQ(shown.lines().at(2), "Installed: yes");

    // Removing an override that is already gone still reports "Removed" with status 0.
    for (int i = 0; i < 2; ++i) {  // the second time there is nothing left to remove
        auto removed = home.run({"hidpi", "Kestrel", "remove", "--lang", "en"});
        EXPECT_EQ(removed.status, 0);
        EXPECT_EQ(removed.out, "Removed\n");
        EXPECT_FALSE(std::filesystem::exists(installed));
    }
    // Removing also drops the ownership record.
    EXPECT_FALSE(home.rig()["fileOwners"].contains(kPath));
    EXPECT_EQ(home.run({"hidpi", "Kestrel", "remove", "--lang", "zh"}).out, "已移除\n");
}

// A cancelled or failed dialog is reported in the last line of output while the status stays 0.
TEST(HiDPIE2E, CancelAndFailureAreReportedWithStatusZero) {
    struct Case {
        json administrator;
        std::string action, english, chinese;
    };
    const Case cases[] = {
        {{{"dialog", "cancel"}}, "install", "Cancelled", "已取消"},
        {{{"dialog", "cancel"}}, "remove", "Cancelled", "已取消"},
        {{{"dialog", "fail"}, {"error", "0:1: execution error: The administrator password was wrong. (-60007)\n"}},
         "install",
         "Failed: 0:1: execution error: The administrator password was wrong. (-60007)",
         "失败：0:1: execution error: The administrator password was wrong. (-60007)"},
    };
    for (const auto& c : cases) {
        CliHome home(hidpiRig(c.administrator));
        auto en = home.run({"hidpi", "Kestrel", c.action, "--lang", "en"});
        EXPECT_EQ(en.status, 0);
        EXPECT_EQ(en.lines().back(), c.english);
        auto zh = home.run({"hidpi", "Kestrel", c.action, "--lang", "zh"});
        EXPECT_EQ(zh.status, 0);
        EXPECT_EQ(zh.lines().back(), c.chinese);
        // Nothing is written, not even the system folder.
        EXPECT_FALSE(std::filesystem::exists(home.home() / "system"));
    }

    // A system folder the privileged copy cannot write into: the shell's own error.
    CliHome home(hidpiRig());
    std::filesystem::create_directories(home.home() / "system" / "Library");
    // A plain file where mkdir needs the Displays folder makes the privileged step fail.
    std::ofstream(home.home() / "system" / "Library" / "Displays") << "in the way";
    auto r = home.run({"hidpi", "Kestrel", "install", "--lang", "zh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines().at(0), std::string("将写入 ") + kPath + "，需要管理员密码，重启后生效。");
    // The text is mkdir's own error, and the path in it is the machine path, not the one under the
    // home.
    EXPECT_TRUE(r.lines().at(1).starts_with("失败：0:0: execution error: mkdir: /Library/Displays/Contents/Resources/Overrides/DisplayVendorID-2e74: "))
        << r.out;
}

}  // namespace
}  // namespace halvane::test::hidpi_e2e
