// Every unit test runs with a scratch home folder, so the defaults suite and the
// log never touch the user's own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestRig.h"

int main(int argc, char** argv) {
    ::setenv("HOME", halvane::test::testHome().c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(halvane::test::testHome(), ec);
    return status;
}
