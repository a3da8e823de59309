// Hostile rigs and rigs that cannot be saved, through the real binary: a clear
// message on standard error, a sane status, nothing aborted or overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/Cli.h"

namespace halvane::test::rig_e2e {
namespace {

// Neither an endless device nor a pipe nobody writes to holds the tool up.
TEST(RigE2E, OnlyARegularFileIsReadAsTheRig) {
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
}  // namespace halvane::test::rig_e2e
