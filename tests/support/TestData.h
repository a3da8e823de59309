#pragma once
// The real EDIDs and capabilities strings in ../shared/data, beside the
// repository. A clone without that folder skips the tests that need it, with a
// message naming the folder; with HALVANE_REQUIRE_TEST_DATA set (as CI sets
// it) a missing folder fails them instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace halvane::test {

inline std::filesystem::path testDataFolder() { return HALVANE_TEST_DATA; }

inline bool testDataRequired() {
    const char* required = std::getenv("HALVANE_REQUIRE_TEST_DATA");
    return required != nullptr && *required != '\0';
}

// The whole file under the data folder; empty when it cannot be read.
inline std::string testDataFile(const std::string& relative) {
    std::ifstream in(testDataFolder() / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace halvane::test

// Skips the current test when the data folder is absent.
#define HALVANE_SKIP_WITHOUT_TEST_DATA()                                                                  \
    do {                                                                                                 \
        std::error_code testDataError;                                                                   \
        if (!std::filesystem::is_directory(::halvane::test::testDataFolder(), testDataError)) {          \
            if (::halvane::test::testDataRequired())                                                     \
                FAIL() << "the test data folder " << ::halvane::test::testDataFolder() << " is missing"; \
            GTEST_SKIP() << "no test data at " << ::halvane::test::testDataFolder()                      \
                         << " (the shared data folder beside the repository)";                          \
        }                                                                                                \
    } while (false)
