// The settings suite after real runs: readable by a standard property-list
// reader, with the mode the store promises and with other programs' dates and
// oversized values left as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "os/PropertyListFile.h"
#include "support/Cli.h"
#include "support/SuiteFiles.h"

namespace halvane::test::stored_files_e2e {
namespace {

using nlohmann::json;

constexpr const char* kSuite = kSuitePath;

// Uses lstat rather than stat so that a symbolic link reports its own type and not its target's;
// on failure it returns 0, which makes both the S_ISREG check and the 0600 comparison fail instead
// of throwing.
mode_t modeOf(const std::filesystem::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_mode : 0;
}

// Each test gets a fresh CliHome on the default rig, so a suite written in one test never reaches
// the next; suite() is where the program keeps its settings inside that home.
class StoredFilesE2E : public testing::Test {
protected:
    std::filesystem::path suite() const { return home_.home() / kSuite; }
    // Creates the parent folders first because a fresh home need not have them yet, then truncates
    // so the given text replaces any suite already there, byte for byte.
    void writeSuite(const std::string& text) const {
        std::filesystem::create_directories(suite().parent_path());
        std::ofstream(suite(), std::ios::binary | std::ios::trunc) << text;
    }
    CliHome home_{defaultRig()};
};

// The suite starts as a link to a world-writable file elsewhere in the home; a write must leave a
// regular 0600 file in its place while the link's target keeps its own 0666 mode and content.
TEST_F(StoredFilesE2E, ALinkedSuiteIsReplacedByAPrivateFile) {
    auto target = home_.home() / "shared.plist";
    std::ofstream(target) << os::encodePropertyList(os::PropertyDictionary{{"rememberPerDisplay", false}});
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    std::filesystem::create_directories(suite().parent_path());
    std::filesystem::create_symlink(target, suite());

    ASSERT_EQ(home_.run({"remember", "on"}).status, 0);
    EXPECT_TRUE(S_ISREG(modeOf(suite())));
    EXPECT_EQ(modeOf(suite()) & 07777, 0600u);
    EXPECT_EQ(modeOf(target) & 07777, 0666u);
    EXPECT_TRUE(standardReaderLoads(suite()));
}

TEST_F(StoredFilesE2E, NamesWithControlCharactersLeaveTheSuiteReadable) {
    // The names hold a bell, a lone 0xE9 byte that is not valid UTF-8, and an escape sequence; the
    // name command's own status is not checked, only that the suite stays loadable afterwards.
    for (const char* name : {"bell\x07", "caf\xE9", "esc\x1b[2J"}) {
        home_.run({"name", "3", name});
        // Whatever the name command kept, the next write leaves a readable suite.
        ASSERT_EQ(home_.run({"remember", "on"}).status, 0);
        EXPECT_TRUE(standardReaderLoads(suite())) << home_.readFile(kSuite);
    }
}

TEST_F(StoredFilesE2E, DatesOtherProgramsStoredSurviveAWrite) {
    // A switched-off record dated far ahead, and another program's date of 1900.
    ASSERT_EQ(home_.run({"off", "2"}).status, 0);
    // The only switched-off record is display 2's, which the assertion below requires before it is
    // edited.
    auto records = storedJson(home_.readFile(kSuite), "offDisplays");
    ASSERT_EQ(records.size(), 1u);
    auto root = os::decodePropertyList(home_.readFile(kSuite));
    ASSERT_TRUE(root && root->get<os::PropertyDictionary>());
    auto dict = *root->get<os::PropertyDictionary>();
    // The real record is moved far into the future, and a copy becomes a second record for a
    // display the rig does not have, dated 1e12 seconds before the epoch.
    records[0]["date"] = 1e10;
    json ghost = records[0];
    ghost["key"] = "9-9-9", ghost["displayID"] = 40, ghost["name"] = "Ghost", ghost["date"] = -1e12;
    records.push_back(ghost);
    auto text = records.dump();
    dict.insert_or_assign("offDisplays", os::Bytes(text.begin(), text.end()));
    dict.insert_or_assign("installedAt", os::PropertyDate{-3187296000});  // 1900-01-01
    writeSuite(os::encodePropertyList(os::PropertyValue(dict)));
    // Confirms the encoder wrote the 1900 date as given, so the later check tests the program and
    // not this setup.
    ASSERT_NE(home_.readFile(kSuite).find("<date>1900-01-01T00:00:00Z</date>"), std::string::npos);

    // Turning Orrin back on removes its own record; the ghost's record and the installedAt date
    // must come through the rewrite unchanged.
    auto run = home_.run({"on", "Orrin", "--lang", "en"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "Turned Orrin Studio 27 4K back on\n");
    auto after = home_.readFile(kSuite);
    EXPECT_NE(after.find("<date>1900-01-01T00:00:00Z</date>"), std::string::npos) << after;
    auto kept = storedJson(after, "offDisplays");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["date"].get<double>(), -1e12);
    EXPECT_TRUE(standardReaderLoads(suite()));
}

TEST_F(StoredFilesE2E, AnOversizedStoredValueReadsAsNothingAndIsKept) {
    // Two MiB of brackets where the switched-off records belong.
    std::string brackets(2 * 1024 * 1024, '[');
    writeSuite(os::encodePropertyList(
        os::PropertyDictionary{{"offDisplays", os::Bytes(brackets.begin(), brackets.end())}}));
    // The program reads the value as no records at all, yet must write it back with its length
    // intact.
    auto run = home_.run({"on", "--lang", "en"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "No display is switched off\n");
    auto root = os::decodePropertyList(home_.readFile(kSuite));
    ASSERT_TRUE(root && root->get<os::PropertyDictionary>());
    auto* data = root->get<os::PropertyDictionary>()->at("offDisplays").get<os::Bytes>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), brackets.size());
    EXPECT_TRUE(standardReaderLoads(suite()));
}

}  // namespace
}  // namespace halvane::test::stored_files_e2e
