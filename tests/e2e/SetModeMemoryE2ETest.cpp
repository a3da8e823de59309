// What set-mode leaves in the per-display memory, through the real binary on
// the default rig (display 2 is the 4K monitor at cgs:5).
#include <gtest/gtest.h>

#include "os/PropertyListFile.h"
#include "support/Cli.h"
#include "support/SuiteFiles.h"

namespace halvane::test::set_mode_memory_e2e {
namespace {

using nlohmann::json;

constexpr const char* kSuite = kSuitePath;

// The remembered records, by persistent key.
json rememberedRecords(const CliHome& home) {
    auto records = storedJson(home.readFile(kSuite), "displayPreferences");
    return records.is_null() ? json::object() : records;
}

TEST(SetModeMemoryE2E, ASwitchThatIsRevertedIsNotRemembered) {
    CliHome home(defaultRig());
    const std::string key = "15950-10023-16843009";  // the 4K monitor
    ASSERT_EQ(home.run({"remember", "on"}).status, 0);
    ASSERT_EQ(home.run({"protect", "2", "on"}).status, 0);
    ASSERT_EQ(rememberedRecords(home)[key]["modeID"], "cgs:5");

    auto reverted = home.run({"set-mode", "2", "cgs:3", "--revert", "0", "--lang", "en"});
    EXPECT_EQ(reverted.status, 0);
    ASSERT_EQ(reverted.lines().size(), 3u) << reverted.out;
    EXPECT_TRUE(reverted.lines()[2].starts_with("Reverted to ")) << reverted.out;
    EXPECT_EQ(home.rig()["displays"][1]["currentMode"], 5);
    EXPECT_EQ(rememberedRecords(home)[key]["modeID"], "cgs:5");
    EXPECT_TRUE(standardReaderLoads(home.home() / kSuite));

    // A switch without a revert stays, and is remembered.
    ASSERT_EQ(home.run({"set-mode", "2", "cgs:3"}).status, 0);
    EXPECT_EQ(rememberedRecords(home)[key]["modeID"], "cgs:3");
    EXPECT_TRUE(standardReaderLoads(home.home() / kSuite));
}

}  // namespace
}  // namespace halvane::test::set_mode_memory_e2e
