// HiDPI override files: the suggested sizes, the entry bytes, the property
// list read back by libplist's parser, the quoting of the privileged shell
// command, and install / remove against the rig's administrator stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>

#include "core/displays/DisplayRegistry.h"
#include "core/modes/HiDPIOverride.h"
#include "os/PropertyListFile.h"
#include "support/TestRig.h"

namespace halvane::hidpi_override_test {
namespace {

using sim::Json;
using HiDPIOverride::InstallResult;
using HiDPIOverride::Size;

constexpr const char* kPath = "/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-1234/DisplayProductID-abc";

Json overrideRig(Json administrator = Json::object()) {
    return {{"administrator", std::move(administrator)},
            {"displays",
             {{{"id", 7},
               {"main", true},
               {"vendor", 0x1234},
               {"model", 0xabc},
               {"bounds", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
               {"screen", {{"name", "Desk"}}},
               {"modes",
                {{{"n", 1}, {"w", 1920}, {"h", 1080}, {"pw", 1920}, {"ph", 1080}, {"hz", 60}, {"flags", 7}},
                 {{"n", 2}, {"w", 3840}, {"h", 2160}, {"pw", 3840}, {"ph", 2160}, {"hz", 60}, {"flags", 0x2000007}}}},
               {"currentMode", 2}},
              {{"id", 8}, {"bounds", {{"x", 3840}, {"y", 0}, {"width", 800}, {"height", 600}}}}}}};
}

DisplayInfo displayWithID(DisplayID id) {
    for (auto& d : DisplayRegistry::shared().onlineDisplays())
        if (d.id == id) return d;
    ADD_FAILURE() << "no display " << id;
    return {};
}

Json rigOnDisk(const test::TestMachine& machine) {
    std::ifstream in(machine.folder() / "rig.json");
    return Json::parse(in);
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Points the temporary directory at a folder of its own for the test's lifetime.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::filesystem::path& folder) : folder_(folder) {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        std::filesystem::create_directories(folder_);
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    ~TemporaryFolder() {
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    bool empty() const { return std::filesystem::is_empty(folder_); }

private:
    std::filesystem::path folder_;
    std::optional<std::string> previous_;
};

TEST(HiDPIOverrideTest, SuggestedSizesAreEvenFractionsOfTheNativeSize) {
    struct Case {
        Size native;
        std::vector<Size> sizes;
    };
    const Case cases[] = {
        {{3840, 2160}, {{2880, 1620}, {2560, 1440}, {1920, 1080}, {1600, 900}, {1280, 720}}},
        {{2560, 1440}, {{1920, 1080}, {1706, 960}, {1280, 720}, {1066, 600}, {854, 480}}},
    };
    for (const auto& c : cases) EXPECT_EQ(HiDPIOverride::suggestedSizes(c.native), c.sizes) << c.native.first;
}

TEST(HiDPIOverrideTest, EntryAndInstallPathBytes) {
    EXPECT_EQ(HiDPIOverride::entry(3840, 2160),
              (os::Bytes{0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x70, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00}));
    EXPECT_EQ(HiDPIOverride::entry(0xFFFFFFFE, 1),
              (os::Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00}));
    EXPECT_EQ(HiDPIOverride::installPath(0x1234, 0xabc), kPath);
    EXPECT_EQ(HiDPIOverride::installPath(0, 0xFFFFFFFF),
              "/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-0/DisplayProductID-ffffffff");
}

TEST(HiDPIOverrideTest, PlanReadsBackAsTheOverrideFile) {
    test::TestMachine machine(overrideRig().dump());
    auto plan = HiDPIOverride::plan(displayWithID(7), std::vector<Size>{{1920, 1080}, {1706.9, 960.2}});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->displayName, "Desk");
    EXPECT_EQ(plan->vendorID, 0x1234u);
    EXPECT_EQ(plan->productID, 0xabcu);
    EXPECT_EQ(plan->installPath, kPath);
    EXPECT_EQ(plan->directory(), "/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-1234");

    std::string xml(plan->plist.begin(), plan->plist.end());
    EXPECT_TRUE(xml.starts_with("<?xml")) << xml;
    // Keys in sorted order.
    auto at = [&](const char* key) { return xml.find(std::string("<key>") + key + "</key>"); };
    EXPECT_LT(at("DisplayProductID"), at("DisplayProductName"));
    EXPECT_LT(at("DisplayProductName"), at("DisplayVendorID"));
    EXPECT_LT(at("DisplayVendorID"), at("scale-resolutions"));
    EXPECT_NE(at("scale-resolutions"), std::string::npos);

    auto root = os::decodePropertyList(xml);
    ASSERT_TRUE(root);
    auto* dict = root->get<os::PropertyDictionary>();
    ASSERT_TRUE(dict);
    EXPECT_EQ(*dict, (os::PropertyDictionary{
                         {"DisplayProductName", "Desk (HiDPI)"},
                         {"DisplayVendorID", std::int64_t{0x1234}},
                         {"DisplayProductID", std::int64_t{0xabc}},
                         {"scale-resolutions",
                          os::PropertyArray{os::Bytes{0, 0, 0x0F, 0, 0, 0, 0x08, 0x70, 0, 0, 0, 1, 0, 0x20, 0, 0},
                                            // 1706.9 × 960.2 is truncated before doubling: 3412 × 1920.
                                            os::Bytes{0, 0, 0x0D, 0x54, 0, 0, 0x07, 0x80, 0, 0, 0, 1, 0, 0x20, 0, 0}}},
                     }));

    // Without sizes: the five suggested for the native 3840 × 2160 mode.
    auto suggested = HiDPIOverride::plan(displayWithID(7));
    ASSERT_TRUE(suggested);
    EXPECT_EQ(suggested->logicalSizes, HiDPIOverride::suggestedSizes({3840, 2160}));
}

TEST(HiDPIOverrideTest, NoPlanWithoutNativeSizeOrWithUnusableSizes) {
    test::TestMachine machine(overrideRig().dump());
    EXPECT_FALSE(HiDPIOverride::plan(displayWithID(8)));
    EXPECT_FALSE(HiDPIOverride::isInstalled(displayWithID(8)));
    for (Size bad : {Size{-1, 1080}, Size{1920, std::nan("")}, Size{INFINITY, 10}, Size{2147483648.0, 1}})
        EXPECT_FALSE(HiDPIOverride::plan(displayWithID(7), std::vector<Size>{{1280, 720}, bad})) << bad.first;
    auto largest = HiDPIOverride::plan(displayWithID(7), std::vector<Size>{{2147483647.9, 0}});
    ASSERT_TRUE(largest);
}

TEST(HiDPIOverrideTest, ShellQuotingSurvivesHostileText) {
    const std::string hostile[] = {
        "plain",
        "it's",
        "'",
        "''\\''",
        "a \"quoted\" \\ back\\slash",
        "$(touch /tmp/halvane-pwned) `id` ${HOME}",
        "line one\nline two\r\n",
        "; rm -rf / #",
        "*?[a]~ & | > <",
        "",
    };
    for (const auto& text : hostile) {
        // The real shell hands the quoted word back unchanged.
        std::string command = "printf '%s' " + HiDPIOverride::shellQuoted(text);
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[256];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0);
        EXPECT_EQ(out, text);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/halvane-pwned"));
    EXPECT_EQ(HiDPIOverride::administratorScript(R"(/bin/rm -f 'a\b"c')"),
              R"(do shell script "/bin/rm -f 'a\\b\"c'" with administrator privileges)");
}

TEST(HiDPIOverrideTest, InstallAndRemoveThroughTheAdministratorDialog) {
    test::TestMachine machine(overrideRig().dump());
    TemporaryFolder temporary(machine.folder() / "tmp");
    auto display = displayWithID(7);
    auto plan = HiDPIOverride::plan(display);
    ASSERT_TRUE(plan);
    auto onDisk = machine.folder() / "system" / std::string(kPath).substr(1);

    EXPECT_FALSE(HiDPIOverride::isInstalled(display));
    EXPECT_EQ(HiDPIOverride::install(*plan), InstallResult::installed());
    EXPECT_EQ(fileText(onDisk), std::string(plan->plist.begin(), plan->plist.end()));
    EXPECT_EQ(rigOnDisk(machine)["fileOwners"][kPath], "root:wheel");
    EXPECT_TRUE(HiDPIOverride::isInstalled(display));
    EXPECT_TRUE(temporary.empty());
    EXPECT_EQ(machine.logEntries().back(), "INFO display override written");

    EXPECT_EQ(HiDPIOverride::remove(*plan), InstallResult::installed());
    EXPECT_FALSE(std::filesystem::exists(onDisk));
    EXPECT_FALSE(rigOnDisk(machine)["fileOwners"].contains(kPath));
    EXPECT_FALSE(HiDPIOverride::isInstalled(display));
    // Forced removal of a file that is not there succeeds.
    EXPECT_EQ(HiDPIOverride::remove(*plan), InstallResult::installed());
}

TEST(HiDPIOverrideTest, AnInstallRemovesTheCopiesOfInstallsThatDied) {
    test::TestMachine machine(overrideRig().dump());
    auto folder = machine.folder() / "tmp";
    TemporaryFolder temporary(folder);
    const std::string dead = "halvane-override-0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D.plist";
    const std::string live = "halvane-override-1A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D.plist";
    const std::string other = "someone-else.plist";
    for (const auto& name : {dead, live, other}) std::ofstream(folder / name) << "copy";
    auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    std::filesystem::last_write_time(folder / dead, old);
    std::filesystem::last_write_time(folder / other, old);
    auto plan = HiDPIOverride::plan(displayWithID(7));
    ASSERT_TRUE(plan);
    EXPECT_EQ(HiDPIOverride::install(*plan), InstallResult::installed());
    EXPECT_FALSE(std::filesystem::exists(folder / dead));
    EXPECT_TRUE(std::filesystem::exists(folder / live));  // a minute has not passed: it may be at work
    EXPECT_TRUE(std::filesystem::exists(folder / other));
}

TEST(HiDPIOverrideTest, CancelledFailedAndRefusedScripts) {
    struct Case {
        Json administrator;
        std::string systemFolderFile;  // a file where the system folder's tree should go
        InstallResult expected;
    };
    const Case cases[] = {
        {{{"dialog", "cancel"}}, "", InstallResult::cancelled()},
        {{{"dialog", "fail"}, {"error", "  0:1: execution error: The password was wrong. (-60007)\n\n"}},
         "",
         InstallResult::failed("0:1: execution error: The password was wrong. (-60007)")},
        {Json::object(), "system/Library/Displays", InstallResult::failed("")},
    };
    for (const auto& c : cases) {
        test::TestMachine machine(overrideRig(c.administrator).dump());
        TemporaryFolder temporary(machine.folder() / "tmp");
        if (!c.systemFolderFile.empty()) {
            std::filesystem::create_directories((machine.folder() / c.systemFolderFile).parent_path());
            std::ofstream(machine.folder() / c.systemFolderFile) << "in the way";
        }
        auto plan = HiDPIOverride::plan(displayWithID(7));
        ASSERT_TRUE(plan);
        auto result = HiDPIOverride::install(*plan);
        EXPECT_EQ(result.kind, c.expected.kind) << result.message;
        if (c.systemFolderFile.empty()) EXPECT_EQ(result.message, c.expected.message);
        else EXPECT_TRUE(result.message.find("mkdir: " + plan->directory() + ": ") != std::string::npos) << result.message;
        EXPECT_FALSE(HiDPIOverride::isInstalled(displayWithID(7)));
        EXPECT_TRUE(temporary.empty());
    }
}

TEST(HiDPIOverrideTest, StandInRunsOnlyTheCommandsTheToolBuilds) {
    test::TestMachine machine(overrideRig().dump());
    auto onDisk = machine.folder() / "system" / "Library" / "victim";
    std::filesystem::create_directories(onDisk.parent_path());
    std::ofstream(onDisk) << "keep";
    auto run = [](const std::string& shell) {
        return os::machine().workspace().run("/usr/bin/osascript", {"-e", HiDPIOverride::administratorScript(shell)});
    };
    for (const char* refused : {"/bin/rm -f /Library/victim; true", "/bin/rm -f $(echo /Library/victim)",
                                "/bin/rm -rf '/Library/victim'", "/bin/rm -f '/Library/victim' &&",
                                "/bin/rm -f \"/Library/victim\"", "/bin/rm -f '/Library/../Library/victim'",
                                "'/bin/rm' -f '/Library/victim'", "/bin/rm -f '/etc/passwd'",
                                "/bin/rm -f '/Library/victim\n"}) {
        auto result = run(refused);
        ASSERT_TRUE(result);
        EXPECT_NE(result->status, 0) << refused;
        EXPECT_TRUE(std::filesystem::exists(onDisk)) << refused;
    }
    auto removed = run("/bin/rm -f '/Library/vic'\\''tim' && /bin/rm -f '/Library/victim'");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 0) << removed->standardError;
    EXPECT_FALSE(std::filesystem::exists(onDisk));
}

}  // namespace
}  // namespace halvane::hidpi_override_test
