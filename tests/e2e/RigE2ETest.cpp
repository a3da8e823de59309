// Hostile rigs and rigs that cannot be saved, through the real binary: a clear
// message on standard error, a sane status, nothing aborted or overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/Cli.h"

namespace halvane::test {
namespace {

TEST(RigE2E, HostileRigsEndInAMessageNamingTheFile) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string text, problem;
    } cases[] = {
        {R"({"x": 1e400})", "is not valid JSON: number overflow parsing '1e400'"},
        {R"({"displays": [{"id": 1, "coreDisplay": {"a": )" + nested(200000) + "}}]}", "nests deeper than 64 levels"},
        {R"({"monitors": [{"faults": {"chunkSize": -9.2e20}}]})", "monitors[0].faults.chunkSize: must be a number"},
        {R"({"displays": [{"id": 1, "currentMode": 1e12}]})", "displays[0].currentMode: must be a number"},
    };
    for (const auto& c : cases) {
        CliHome home;
        std::ofstream(home.home() / "bad.json") << c.text;
        auto rig = (home.home() / "bad.json").string();
        auto run = home.run({"list"}, {{"HALVANE_RIG", rig}});
        EXPECT_EQ(run.status, 1) << c.problem;
        EXPECT_EQ(run.out, "") << c.problem;
        EXPECT_NE(run.err.find("the rig file " + rig), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
        EXPECT_EQ(home.readFile("bad.json"), c.text);
    }
    // Neither an endless device nor a pipe nobody writes to holds the tool up.
    CliHome home;
    auto fifo = home.home() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& rig : {std::string("/dev/zero"), fifo.string()}) {
        auto run = home.run({"list"}, {{"HALVANE_RIG", rig}});
        EXPECT_EQ(run.status, 1) << rig;
        EXPECT_NE(run.err.find("cannot read the rig file " + rig + ": it is not a regular file"), std::string::npos)
            << run.err;
    }
}

// A state change the rig cannot record fails as the platform call it serves:
// the monitor refuses the input switch, and the rig is left as it was.
TEST(RigE2E, AChangeTheRigCannotSaveFailsTheCall) {
    CliHome home{defaultRig()};
    std::filesystem::create_directories(home.rigPath().string() + ".lock");  // the lock cannot be taken
    auto before = home.readFile("rig.json");
    auto run = home.run({"input", "2", "hdmi1"});
    EXPECT_EQ(run.out, "Failed (requires DDC)\n");
    EXPECT_NE(run.err.find("cannot lock the rig file " + home.rigPath().string()), std::string::npos) << run.err;
    EXPECT_EQ(home.readFile("rig.json"), before);
}

}  // namespace
}  // namespace halvane::test
