// Every unit test runs with a scratch home folder, so the defaults suite and the
// log never touch the user's own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestRig.h"

int main(int argc, char** argv) {
    ::setenv("HOME", halvane::test::testHome().c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    // The system's language comes from the environment where a rig names none:
    // keep it the same wherever the suite runs.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(halvane::test::testHome(), ec);
    return status;
}
