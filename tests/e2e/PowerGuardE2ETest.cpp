// The last-display guard against runs side by side, and `on` with records of
// displays that never come back, through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "os/PropertyListFile.h"
#include "support/Cli.h"
#include "support/Process.h"
#include "support/SuiteFiles.h"

namespace halvane::test::power_guard_e2e {
namespace {

using nlohmann::json;

constexpr const char* kSuite = kSuitePath;

std::vector<unsigned> online(const CliHome& home) {
    std::vector<unsigned> ids;
    auto rig = home.rig();
    for (const auto& d : rig["displays"])
        if (d.value("online", true)) ids.push_back(d["id"]);
    return ids;
}

json offRecords(const CliHome& home) {
    auto records = storedJson(home.readFile(kSuite), "offDisplays");
    return records.is_null() ? json::array() : records;
}

// Runs the binary once per argument list, all at the same time; their standard outputs.
std::vector<std::string> runTogether(const CliHome& home, const std::vector<std::vector<std::string>>& runs) {
    std::map<std::string, std::string> vars = {{"HOME", home.home().string()}, {"TZ", "UTC"}, {"LANG", "C.UTF-8"},
                                               {"HALVANE_RIG", home.rigPath().string()}};
    if (const char* path = std::getenv("PATH")) vars["PATH"] = path;
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(keep)) vars[keep] = value;
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::vector<std::string> argv = {HALVANECTL};
        argv.insert(argv.end(), runs[i].begin(), runs[i].end());
        auto n = std::to_string(i);
        pids.push_back(spawnProgram(argv, vars, home.home() / (".out" + n), home.home() / (".err" + n), false));
    }
    std::vector<std::string> outs;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        EXPECT_EQ(waitForExit(pids[i]), 0);
        outs.push_back(home.readFile(".out" + std::to_string(i)));
    }
    return outs;
}

TEST(PowerGuardE2E, RunsSideBySideNeverSwitchOffEveryDisplay) {
    // The default rig's four displays, each switched off by a run of its own, at once.
    for (int round = 0; round < 3; ++round) {
        CliHome home(defaultRig());
        auto outs = runTogether(home, {{"off", "1", "--lang", "en"},
                                       {"off", "2", "--lang", "en"},
                                       {"off", "3", "--lang", "en"},
                                       {"off", "4", "--lang", "en"}});
        auto ids = online(home);
        ASSERT_EQ(ids.size(), 1u) << "round " << round;
        EXPECT_EQ(std::count(outs.begin(), outs.end(), "Display turned off\n"), 3) << testing::PrintToString(outs);
        EXPECT_EQ(std::count(outs.begin(), outs.end(),
                             "This is the only display in use — turning it off would leave no picture\n"),
                  1)
            << testing::PrintToString(outs);
        EXPECT_EQ(offRecords(home).size(), 3u);
        EXPECT_TRUE(standardReaderLoads(home.home() / kSuite));
    }
}

TEST(PowerGuardE2E, AGuardThatCannotBeHeldSwitchesNothingOff) {
    CliHome home(defaultRig());
    std::filesystem::create_directories(home.home() / "Library/Preferences");
    std::filesystem::create_symlink(home.home() / "elsewhere",
                                    home.home() / "Library/Preferences/com.tarnwick.halvane.settings.power.lock");
    auto run = home.run({"off", "2", "--lang", "en"});
    EXPECT_EQ(run.out, "Could not turn the display off\n");
    EXPECT_EQ(online(home), (std::vector<unsigned>{1, 2, 3, 4}));
    EXPECT_FALSE(std::filesystem::exists(home.home() / "elsewhere"));
    EXPECT_EQ(offRecords(home).size(), 0u);
}

TEST(PowerGuardE2E, OnWaitsOnceForRecordsThatPointAtNothing) {
    CliHome home(defaultRig());
    // Display 2 switched off, and three records of displays this machine no longer has.
    ASSERT_EQ(home.run({"off", "2"}).status, 0);
    auto suite = os::decodePropertyList(home.readFile(kSuite));
    ASSERT_TRUE(suite && suite->get<os::PropertyDictionary>());
    auto records = offRecords(home);
    for (int id : {40, 41, 42})
        records.push_back({{"key", "9-9-" + std::to_string(id)}, {"displayID", id}, {"name", "Ghost " + std::to_string(id)},
                           {"reason", "commandLine"}, {"slot", 4}, {"keyWasShared", false}, {"date", 1e10}});
    auto dict = *suite->get<os::PropertyDictionary>();
    auto text = records.dump();
    dict.insert_or_assign("offDisplays", os::Bytes(text.begin(), text.end()));
    std::ofstream(home.home() / kSuite, std::ios::trunc) << os::encodePropertyList(os::PropertyValue(dict));

    // One line says how many came back; the log names the records kept.
    struct Case {
        const char* language;
        std::string out;
    } cases[] = {{"en", "Turned 1 of 4 display(s) back on\n"}, {"zh", "已重新点亮 0/3 块屏\n"}};
    for (const auto& c : cases) {
        auto run = home.run({"on", "--lang", c.language});
        EXPECT_EQ(run.status, 1) << c.language;
        EXPECT_EQ(run.out, c.out) << c.language;
    }
    auto log = home.readFile("Library/Logs/Halvane/halvane.log");
    auto kept = std::string("on: did not come back, records kept: Ghost 40 (9-9-40#40), Ghost 41 (9-9-41#41), "
                            "Ghost 42 (9-9-42#42)\n");
    auto first = log.find(kept);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(kept, first + 1), std::string::npos) << log;  // the second run kept the same three
    EXPECT_EQ(online(home), (std::vector<unsigned>{1, 2, 3, 4}));
    auto left = offRecords(home);
    ASSERT_EQ(left.size(), 3u);
    for (const auto& record : left) EXPECT_EQ(record["date"].get<double>(), 1e10) << record;
    EXPECT_TRUE(standardReaderLoads(home.home() / kSuite));
}

}  // namespace
}  // namespace halvane::test::power_guard_e2e
