// The platform compatibility report against rigs that lack one fact at a time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/services/Platform.h"
#include "support/TestRig.h"

namespace halvane::platform_test {
namespace {

using Json = nlohmann::json;

Json systemFacts(std::string osVersion, Json sysctl) {
    return {{"osVersion", std::move(osVersion)}, {"sysctl", std::move(sysctl)}};
}

Json mainDisplay(Json extra = Json::object()) {
    Json modes = Json::array();
    modes.push_back({{"n", 1}, {"w", 1920}, {"h", 1080}, {"pw", 3840}, {"ph", 2160}, {"hz", 60}});
    modes.push_back({{"n", 2}, {"w", 2560}, {"h", 1440}, {"pw", 2560}, {"ph", 1440}, {"hz", 60}});
    Json display = {{"id", 7}, {"main", true}, {"modes", modes}};
    display.update(extra);
    return display;
}

const Json kGoodSysctl = {{"kern.osversion", "25B78"}, {"hw.optional.arm64", 1},
                          {"machdep.cpu.brand_string", "Simulated 12-core CPU"}};

TEST(PlatformTest, OperatingSystemAndProcessorChecks) {
    struct Case {
        std::string osVersion;
        Json sysctl;
        Platform::Check os, chip;
    } cases[] = {
        {"26.0.1", kGoodSysctl, {"macOS", true, "26.0.1 (25B78)"}, {"Apple Silicon", true, "Simulated 12-core CPU"}},
        {"25.6.0", kGoodSysctl,
         {"macOS", false, "25.6.0 — below the supported floor of 26.0"},
         {"Apple Silicon", true, "Simulated 12-core CPU"}},
        // Nothing readable: "?" stands in for each fact.
        {"27.1.0", Json::object(), {"macOS", true, "27.1.0 (?)"}, {"Apple Silicon", false, "? — Intel is not supported"}},
        {"26.0.0", {{"hw.optional.arm64", 0}, {"machdep.cpu.brand_string", "Some Intel CPU"}},
         {"macOS", true, "26.0.0 (?)"},
         {"Apple Silicon", false, "Some Intel CPU — Intel is not supported"}},
        // The arm64 flag must read as an integer.
        {"26.0.0", {{"hw.optional.arm64", "1"}}, {"macOS", true, "26.0.0 (?)"},
         {"Apple Silicon", false, "? — Intel is not supported"}},
    };
    for (const auto& c : cases) {
        test::TestMachine machine(Json{{"system", systemFacts(c.osVersion, c.sysctl)}, {"displays", {mainDisplay()}}}.dump());
        auto report = Platform::compatibilityReport();
        ASSERT_EQ(report.size(), 16u);
        EXPECT_EQ(report[0], c.os) << c.osVersion;
        EXPECT_EQ(report[1], c.chip) << c.sysctl.dump();
    }
}

TEST(PlatformTest, EveryEntryPointAndTheModeTableOnACompleteMachine) {
    test::TestMachine machine(Json{{"system", systemFacts("26.1.0", kGoodSysctl)}, {"displays", {mainDisplay()}}}.dump());
    auto report = Platform::compatibilityReport();
    std::vector<Platform::Check> expected = {
        {"CGSGetNumberOfDisplayModes", true, "HiDPI mode list"},
        {"CGSGetDisplayModeDescriptionOfLength", true, "HiDPI mode list"},
        {"CGSGetCurrentDisplayMode", true, "current mode"},
        {"CGSConfigureDisplayMode", true, "resolution switching"},
        {"CGSConfigureDisplayEnabled", true, "per-display sleep"},
        {"SLSSetDisplayRotation", true, "rotation"},
        {"DisplayServicesGetBrightness", true, "built-in / Apple display brightness"},
        {"DisplayServicesSetBrightness", true, "built-in / Apple display brightness"},
        {"DisplayServicesCanChangeBrightness", true, "brightness capability probe"},
        {"CoreDisplay_DisplayCreateInfoDictionary", true, "display identity"},
        {"IOAVServiceCreateWithService", true, "DDC/CI"},
        {"IOAVServiceWriteI2C", true, "DDC/CI"},
        {"IOAVServiceReadI2C", true, "DDC/CI"},
        {"CGS mode table", true, "212-byte layout confirmed; the window server lists 2 modes for the main display"},
    };
    ASSERT_EQ(report.size(), 16u);
    EXPECT_EQ(std::vector<Platform::Check>(report.begin() + 2, report.end()), expected);
}

TEST(PlatformTest, ModeTableFailuresNameTheFallback) {
    struct Case {
        Json faults;
        std::string detail;
    } cases[] = {
        {{{"selfLength", 200}},
         "struct length reads back as 200, expected 212 — falling back to the public mode list (no forced HiDPI)"},
        {{{"countFails", true}}, "the window server refused the private mode table"},
    };
    for (const auto& c : cases) {
        test::TestMachine machine(
            Json{{"system", systemFacts("26.1.0", kGoodSysctl)},
                 {"displays", {mainDisplay({{"modeTableFaults", c.faults}})}}}.dump());
        auto report = Platform::compatibilityReport();
        ASSERT_EQ(report.size(), 16u);
        EXPECT_EQ(report.back(), (Platform::Check{"CGS mode table", false, c.detail}));
    }
}

// A library once loaded stays loaded, so a withheld one needs a process of its own.
TEST(PlatformWithheldTest, AMissingLibraryFailsItsEntryPoints) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::TestMachine machine(Json{{"system", {{"osVersion", "26.1.0"},
                                                       {"sysctl", kGoodSysctl},
                                                       {"withheldLibraries", {"SkyLight"}}}},
                                           {"displays", {mainDisplay()}}}
                                          .dump());
            auto report = Platform::compatibilityReport();
            bool ok = report.size() == 16;
            for (std::size_t i = 2; ok && i < 8; ++i) ok = !report[i].ok && report[i].detail.starts_with("missing — ");
            ok = ok && report[7].detail == "missing — rotation unavailable" && report[8].ok && report[14].ok &&
                 !report[15].ok;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvane::platform_test
