// What the settings suite's file holds after a write: text any property-list
// reader takes, dates kept as they were, and the mode the store promises
// whatever stood at the path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/services/Defaults.h"
#include "os/Files.h"
#include "os/PropertyListFile.h"
#include "support/SuiteFiles.h"
#include "support/TestRig.h"

namespace halvane::property_list_storage_test {
namespace {

using os::PropertyDictionary;
using os::PropertyValue;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t modeOf(const std::filesystem::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_mode : 0;
}

class PropertyListStorageTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_ = test::testHome() / "Library/Preferences/storage";
    std::filesystem::path file_ = folder_ / "suite.plist";
    test::TestMachine machine_;
};

// ---- Text -----------------------------------------------------------------------------

TEST_F(PropertyListStorageTest, StringsAndKeysAreWrittenAsTextEveryReaderTakes) {
    os::PropertyListDefaults store(file_);
    struct Case {
        const char* what;
        std::string raw, stored;
    } cases[] = {
        {"a bell", "bell\x07", "bell\xEF\xBF\xBD"},
        {"an escape sequence", "\x1b[31mred", "\xEF\xBF\xBD[31mred"},
        {"a NUL", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
        {"a byte that is not UTF-8", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"U+FFFE", "x\xEF\xBF\xBEy", "x\xEF\xBF\xBDy"},
        {"tab, line feed and markup stay", "a\tb\nc <&>", "a\tb\nc <&>"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file_);
        ASSERT_TRUE(store.update([&](PropertyDictionary& d) {
            d.insert_or_assign("name", c.raw);
            d.insert_or_assign("key " + c.raw, 1);
            d.insert_or_assign("list", os::PropertyArray{PropertyValue(c.raw)});
        }).saved) << c.what;
        EXPECT_TRUE(test::standardReaderLoads(file_)) << c.what << "\n" << readAll(file_);
        auto suite = store.snapshot();
        EXPECT_EQ(suite["name"], PropertyValue(c.stored)) << c.what;
        EXPECT_TRUE(suite.contains("key " + c.stored)) << c.what;
        EXPECT_EQ(suite["list"], PropertyValue(os::PropertyArray{PropertyValue(c.stored)})) << c.what;
    }
}

// ---- Dates ----------------------------------------------------------------------------

TEST_F(PropertyListStorageTest, DatesBeyondThirtyTwoBitSecondsAreKeptAsTheyWere) {
    struct Case {
        std::string xml;  // as another program wrote it
        double seconds;
    } cases[] = {
        {"1900-01-01T00:00:00Z", -3187296000},
        {"1000-01-01T00:00:00Z", -31588531200},
        {"2317-11-21T17:46:40Z", 1e10},
        {"9999-12-31T23:59:59Z", 252423993599},
        {"2026-03-14T09:00:00Z", 795171600},
    };
    os::PropertyListDefaults store(file_);
    for (const auto& c : cases) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>when</key><date>" << c.xml
            << "</date></dict></plist>\n";
        EXPECT_EQ(store.snapshot()["when"], PropertyValue(os::PropertyDate{c.seconds})) << c.xml;
        // A write of something else leaves the date as it was.
        ASSERT_TRUE(store.update([](PropertyDictionary& d) { d.insert_or_assign("other", 1); }).saved);
        EXPECT_NE(readAll(file_).find("<date>" + c.xml + "</date>"), std::string::npos) << readAll(file_);
        EXPECT_EQ(store.snapshot()["when"], PropertyValue(os::PropertyDate{c.seconds})) << c.xml;
        EXPECT_TRUE(test::standardReaderLoads(file_)) << c.xml;
        // And a date the tool sets is written the same way.
        ASSERT_TRUE(store.update([&](PropertyDictionary& d) { d.insert_or_assign("set", os::PropertyDate{c.seconds}); }).saved);
        EXPECT_EQ(store.snapshot()["set"], PropertyValue(os::PropertyDate{c.seconds})) << c.xml;
    }
}

// ---- Files and locks ------------------------------------------------------------------

TEST_F(PropertyListStorageTest, AReplacedFileHasTheModeTheStorePromises) {
    auto target = folder_ / "elsewhere.plist";
    struct Case {
        const char* what;
        bool symlink;        // a link to `target` stands at the path, else a regular file
        mode_t existing;     // the mode of what stands there (the target's for a link)
        mode_t expected;
    } cases[] = {
        {"a link to a file anyone may write", true, 0666, 0600},
        {"a link to a private file", true, 0600, 0600},
        {"a regular file the user opened up", false, 0644, 0644},
        {"a regular file the user made private", false, 0400, 0400},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file_);
        std::filesystem::remove(target);
        auto written = c.symlink ? target : file_;
        std::ofstream(written) << "old";
        ASSERT_EQ(::chmod(written.c_str(), c.existing), 0);
        if (c.symlink) std::filesystem::create_symlink(target, file_);

        ASSERT_TRUE(os::writeAtomically(file_, "new", os::WriteMode::replace, 0600)) << c.what;
        EXPECT_TRUE(S_ISREG(modeOf(file_))) << c.what;
        EXPECT_EQ(modeOf(file_) & 07777, c.expected) << c.what;
        EXPECT_EQ(readAll(file_), "new") << c.what;
        if (c.symlink) {
            EXPECT_EQ(readAll(target), "old") << c.what;
            EXPECT_EQ(modeOf(target) & 07777, c.existing) << c.what;
        }
    }
}

TEST_F(PropertyListStorageTest, ALinkAtTheLockPathIsNeverFollowed) {
    auto lockPath = folder_ / "suite.plist.lock";
    for (bool dangling : {true, false}) {
        auto target = folder_ / (dangling ? "nothing-here" : "existing");
        std::filesystem::remove(target);
        std::filesystem::remove(lockPath);
        if (!dangling) std::ofstream(target) << "keep";
        std::filesystem::create_symlink(target, lockPath);

        EXPECT_FALSE(os::FileLock(file_).held()) << dangling;
        EXPECT_EQ(std::filesystem::exists(target), !dangling) << "the lock created its link's target";
        os::PropertyListDefaults store(file_);
        auto result = store.update([](PropertyDictionary& d) { d.insert_or_assign("a", 1); });
        EXPECT_FALSE(result.saved);
        EXPECT_NE(result.problem.find("the lock " + lockPath.string() + " is a symbolic link"), std::string::npos)
            << result.problem;
        EXPECT_FALSE(std::filesystem::exists(file_));
    }
}

}  // namespace
}  // namespace halvane::property_list_storage_test
