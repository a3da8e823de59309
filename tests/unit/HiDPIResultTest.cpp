// What the administrator dialog's answer means for an override file, and an
// override file for a display whose name XML cannot carry as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/displays/DisplayRegistry.h"
#include "core/modes/HiDPIOverride.h"
#include "os/PropertyListFile.h"
#include "support/TestRig.h"

namespace halvane::hidpi_result_test {
namespace {

using sim::Json;
using HiDPIOverride::InstallResult;

// One display with a native 4K mode, of the given vendor and product numbers and name.
Json rig(std::uint32_t vendor, std::uint32_t product, const std::string& name, Json administrator) {
    return {{"administrator", std::move(administrator)},
            {"displays",
             {{{"id", 7},
               {"main", true},
               {"vendor", vendor},
               {"model", product},
               {"bounds", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
               {"screen", {{"name", name}}},
               {"modes", {{{"n", 2}, {"w", 3840}, {"h", 2160}, {"pw", 3840}, {"ph", 2160}, {"hz", 60}, {"flags", 0x2000007}}}},
               {"currentMode", 2}}}}};
}

DisplayInfo display7() {
    for (auto& d : DisplayRegistry::shared().onlineDisplays())
        if (d.id == 7) return d;
    ADD_FAILURE() << "no display 7";
    return {};
}

TEST(HiDPIResultTest, OnlyTheCancellationNumberAtTheEndMeansCancelled) {
    struct Case {
        const char* message;
        bool cancelled;
    } cases[] = {
        {"0:0: execution error: User canceled. (-128)", true},
        {"execution error: Benutzer hat abgebrochen. (-128)", true},
        {"mkdir: /Library/Displays/Contents/Resources/Overrides/DisplayVendorID-1234/DisplayProductID-1280: "
         "Not a directory",
         false},
        {"cp: DisplayProductID-128a: Permission denied (-1)", false},
        {"execution error: The password was wrong. (-60007)", false},
        {"error -128 in the middle (-1)", false},
        {"(-1280)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HiDPIOverride::isCancellation(c.message), c.cancelled) << c.message;
}

TEST(HiDPIResultTest, AFailureWhosePathHoldsMinus128IsAFailure) {
    // Product 0x1280: the file is DisplayProductID-1280, and copying it fails.
    const std::string copyFailed =
        "cp: /Library/Displays/Contents/Resources/Overrides/DisplayVendorID-1234/DisplayProductID-1280: "
        "Read-only file system";
    {
        test::TestMachine machine(rig(0x1234, 0x1280, "Desk", {{"dialog", "fail"}, {"error", copyFailed + "\n"}}).dump());
        auto plan = HiDPIOverride::plan(display7());
        ASSERT_TRUE(plan);
        EXPECT_EQ(HiDPIOverride::install(*plan), InstallResult::failed(copyFailed));
        EXPECT_EQ(HiDPIOverride::remove(*plan), InstallResult::failed(copyFailed));
    }
    {
        // Vendor 0x1280: the folder DisplayVendorID-1280 cannot be made, a file stands in the way.
        test::TestMachine machine(rig(0x1280, 0xabc, "Desk", Json::object()).dump());
        std::filesystem::create_directories(machine.folder() / "system/Library");
        std::ofstream(machine.folder() / "system/Library/Displays") << "in the way";
        auto plan = HiDPIOverride::plan(display7());
        ASSERT_TRUE(plan);
        auto result = HiDPIOverride::install(*plan);
        EXPECT_EQ(result.kind, InstallResult::Kind::failed) << result.message;
        EXPECT_NE(result.message.find("mkdir: " + plan->directory() + ": "), std::string::npos) << result.message;
    }
    // Dismissing the dialog is still a cancellation.
    test::TestMachine dismissed(rig(0x1234, 0x1280, "Desk", {{"dialog", "cancel"}}).dump());
    EXPECT_EQ(HiDPIOverride::install(*HiDPIOverride::plan(display7())), InstallResult::cancelled());
}

TEST(HiDPIResultTest, ANameWithControlCharactersStillGivesAFileEveryReaderTakes) {
    test::TestMachine machine(rig(0x1234, 0xabc, "Desk", Json::object()).dump());
    // The name as a caller may hand it over, raw.
    auto display = display7();
    display.name = "Desk\x07\x1b[2J";
    auto plan = HiDPIOverride::plan(display);
    ASSERT_TRUE(plan);
    auto file = machine.folder() / "override.plist";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(plan->plist.data()),
                                                static_cast<std::streamsize>(plan->plist.size()));
    auto command = "python3 -c 'import plistlib,sys; d = plistlib.load(open(sys.argv[1],\"rb\")); "
                   "sys.exit(d[\"DisplayProductName\"] != \"Desk\\ufffd\\ufffd[2J (HiDPI)\")' '" +
                   file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << std::string(plan->plist.begin(), plan->plist.end());
}

}  // namespace
}  // namespace halvane::hidpi_result_test
