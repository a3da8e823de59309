// Start-up, options and dispatch, driven through the real binary.
#include <gtest/gtest.h>

#include "cli/Entry.h"
#include "support/Cli.h"

#include <fstream>

namespace halvane::test::entry_e2e {
namespace {

// The expected usage is taken from the binary's own cli::usageText, so every help test compares
// whole outputs, plus the one newline the command prints after the text.
std::string usage(bool chinese) { return std::string(cli::usageText(chinese)) + "\n"; }

TEST(EntryE2E, HelpWordsPrintTheUsageText) {
    CliHome home(nlohmann::json{{"displays", nlohmann::json::array()}});
    // Each argument list here must print the English usage with status 0. No arguments at all
    // counts as help, "-v" works on either side of "help", and "--lang en" alone still means help,
    // so options are taken out of the list wherever they sit.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"help"}, {"--help"}, {"-h"}, {"-v", "help"}, {"help", "-v"}, {"--lang", "en"}, {"help", "--lang", "en"}}) {
        auto run = home.run(args);
        EXPECT_EQ(run.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(run.out, usage(false)) << ::testing::PrintToString(args);
    }
    // "--lang zh" switches the whole usage text to Chinese, with or without the word help.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--lang", "zh"}, {"help", "--lang", "zh"}}) {
        auto run = home.run(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, usage(true));
    }
    // The system's language decides when nothing else does.
    EXPECT_EQ(home.run({"help"}, {{"LANG", "zh_CN.UTF-8"}}).out, usage(true));
    // A language code it does not know, "xx", is ignored, so LANG still decides and the usage
    // comes out Chinese.
    EXPECT_EQ(home.run({"help", "--lang", "xx"}, {{"LANG", "zh_CN.UTF-8"}}).out, usage(true));
    // An explicit "--lang en" outranks LANG.
    EXPECT_EQ(home.run({"help", "--lang", "en"}, {{"LANG", "zh_CN.UTF-8"}}).out, usage(false));
}

TEST(EntryE2E, UnknownCommandsPrintUsageAndFail) {
    CliHome home(nlohmann::json::object());
    auto run = home.run({"frobnicate", "1"});
    EXPECT_EQ(run.status, 1);
    // An unknown command gives status 1: the word as given, a blank line, then the full usage.
    EXPECT_EQ(run.out, "Unknown command: frobnicate\n\n" + usage(false));
    // "--lang" with nothing after it stays the command word.
    run = home.run({"--lang"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Unknown command: --lang\n\n" + usage(false));
    // Command words match case-sensitively, so "HELP" is unknown. Under "--lang zh" both the
    // message, with its full-width colon, and the usage are Chinese.
    run = home.run({"HELP", "--lang", "zh"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "未知命令：HELP\n\n" + usage(true));
    // Only the first occurrence of an option is taken.
    run = home.run({"-v", "-v"});
    EXPECT_EQ(run.status, 1);
    // The first "-v" is consumed as the option, so the second stays behind as the command word and
    // is rejected.
    EXPECT_TRUE(run.out.starts_with("Unknown command: -v\n"));
}

// Each bad rig is named through HALVANE_RIG, and even "help" must then fail with status 1 and
// nothing on standard output. The rig is therefore loaded and checked before any command runs. The
// problem is matched as a substring of standard error.
TEST(EntryE2E, MalformedRigIsReportedAndLeftAlone) {
    struct Case {
        std::string text, problem;
    } cases[] = {
        {"{\"displays\": [", "is not valid JSON: parse error at line 1, column 15"},
        {"[]", "is not a valid rig: the top level: must be an object"},
        {R"({"displays": [{"id": "one"}]})", "is not a valid rig: displays[0].id: must be a display number"},
        {R"({"displays": [{"id": 1}, {"id": 1}]})", "displays[1].id: repeats the ID of an earlier display"},
        {R"({"format": 2})", "format: this rig format is not known (expected 1)"},
        {R"({"system": {"withheldEntryPoints": "all"}})", "system.withheldEntryPoints: must be a list of strings"},
        {R"({"displays": [{"id": 1, "online": "yes"}]})", "displays[0].online: must be true or false"},
        {R"({"displays": [{"id": 1, "modes": [{"n": 1, "flags": "0xZZ"}]}]})",
         "displays[0].modes[0].flags: must be a number or a hexadecimal string"},
        {R"({"displays": [{"id": 4294967296}]})", "displays[0].id: must be a display number"},
        {R"({"monitors": [{"vcp": {"10": [70000, 100]}}]})", "monitors[0].vcp.10: must be [current, maximum]"},
        {R"({"monitors": [{"edid": "00ff0"}]})", "monitors[0].edid: must be hexadecimal bytes"},
        // Hostile rigs: a number no double holds, nesting that would overflow
        // the stack, numbers beyond the types they become.
        {R"({"x": 1e400})", "is not valid JSON: number overflow parsing '1e400'"},
        {R"({"displays": [{"id": 1, "coreDisplay": {"a": )" + std::string(200000, '[') + std::string(200000, ']') +
             "}}]}",
         "nests deeper than 64 levels"},
        {R"({"monitors": [{"faults": {"chunkSize": -9.2e20}}]})", "monitors[0].faults.chunkSize: must be a number"},
        {R"({"displays": [{"id": 1, "currentMode": 1e12}]})", "displays[0].currentMode: must be a number"},
    };
    // Every case gets a fresh home. 4294967296 is 2^32, one past the largest 32-bit unsigned
    // value. 1e12 and -9.2e20 are valid JSON numbers that are refused for their size, so "must be
    // a number" covers range as well as type.
    for (const auto& c : cases) {
        CliHome home;
        std::ofstream(home.home() / "bad.json") << c.text;
        auto rig = (home.home() / "bad.json").string();
        auto run = home.run({"help"}, {{"HALVANE_RIG", rig}});
        EXPECT_EQ(run.status, 1) << c.text;
        EXPECT_EQ(run.out, "") << c.text;
        EXPECT_NE(run.err.find("the rig file " + rig), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
        // A rig that fails to load is left byte for byte as written and is never replaced by the
        // default.
        EXPECT_EQ(home.readFile("bad.json"), c.text);
    }
    CliHome home;
    // A named rig file that does not exist is an error, not a cue to create one.
    auto run = home.run({"help"}, {{"HALVANE_RIG", (home.home() / "missing.json").string()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot read the rig file"), std::string::npos) << run.err;
}

TEST(EntryE2E, DefaultRigIsCreatedOnFirstUse) {
    // Without HALVANE_RIG, the first run writes the default rig to .halvane/rig.json under the
    // home: four displays, the first one built in.
    CliHome home;
    EXPECT_EQ(home.run({"help"}).status, 0);
    auto rig = nlohmann::json::parse(home.readFile(".halvane/rig.json"));
    ASSERT_EQ(rig["displays"].size(), 4u);
    EXPECT_TRUE(rig["displays"][0]["builtin"].get<bool>());
    // A second run uses the same file and does not rewrite it.
    auto before = std::filesystem::last_write_time(home.home() / ".halvane/rig.json");
    EXPECT_EQ(home.run({"help"}).status, 0);
    // An unchanged modification time shows the existing file was only read.
    EXPECT_EQ(std::filesystem::last_write_time(home.home() / ".halvane/rig.json"), before);
}

}  // namespace
}  // namespace halvane::test::entry_e2e
