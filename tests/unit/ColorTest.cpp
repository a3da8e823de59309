// The colour engine: which installed profiles are listed and in what order,
// which profile a display uses, and assigning one.
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/picture/ColorEngine.h"
#include "core/services/Log.h"
#include "support/TestRig.h"

namespace halvane::color_test {
namespace {

using sim::Json;

Json profile(const std::string& url, std::optional<std::string> description, const std::string& cls = "mntr") {
    Json p = {{"kColorSyncProfileClass", cls}, {"kColorSyncProfileURL", url}};
    if (description) p["kColorSyncProfileDescription"] = *description;
    return p;
}

std::vector<std::string> names(const std::vector<ColorProfile>& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles) out.push_back(p.name);
    return out;
}

TEST(ColorProfileListTest, DisplayProfilesInFinderOrder) {
    Json rig = {{"system", {{"preferredLanguages", {"en-US"}}}},
                {"colorProfiles",
                 {profile("file:///P/d10.icc", "Display 10"), profile("file:///P/printer.icc", "Display 1", "prtr"),
                  profile("file:///P/d2.icc", "Display 2"), profile("file:///P/Wide%20Gamut%20RGB.icm", std::nullopt),
                  profile("file:///P/b.icc", "beta"), profile("file:///P/a.icc", "Alpha"),
                  {{"kColorSyncProfileClass", "mntr"}}, {{"kColorSyncProfileURL", "file:///P/noclass.icc"}},
                  profile("file:///P/twin-first.icc", "Twin"), profile("file:///P/twin-second.icc", "Twin"),
                  {{"kColorSyncProfileClass", "mntr"}, {"kColorSyncProfileURL", "file:///P/Odd.icc"},
                   {"kColorSyncProfileDescription", 7}}}}};
    test::TestMachine machine(rig.dump());
    auto profiles = ColorEngine::installedDisplayProfiles();
    EXPECT_EQ(names(profiles), (std::vector<std::string>{"Alpha", "beta", "Display 2", "Display 10", "Odd", "Twin",
                                                         "Twin", "Wide Gamut RGB"}));
    // Equal names keep the order they were enumerated in.
    EXPECT_EQ(profiles[5].id, "/P/twin-first.icc");
    EXPECT_EQ(profiles[6].id, "/P/twin-second.icc");
    // The id is the URL's path, escapes decoded.
    EXPECT_EQ(profiles[7], (ColorProfile{"/P/Wide Gamut RGB.icm", "Wide Gamut RGB", "file:///P/Wide%20Gamut%20RGB.icm"}));
    EXPECT_NE(std::hash<ColorProfile>{}(profiles[5]), std::hash<ColorProfile>{}(profiles[6]));
}

TEST(ColorProfileListTest, FinderOrderAndURLHelpers) {
    struct Case {
        const char *a, *b;
        bool before;
    } cases[] = {{"Display 2", "Display 10", true}, {"Display 10", "Display 2", false}, {"apple", "Banana", true},
                 {"a", "A", true},                   {"File9", "file10", true},          {"x", "x", false}};
    for (const auto& c : cases) EXPECT_EQ(ColorEngine::precedesInFinderOrder(c.a, c.b, "en"), c.before) << c.a << " / " << c.b;
    EXPECT_EQ(ColorEngine::pathOfURL("file:///Library/My%20Profile.icc"), "/Library/My Profile.icc");
    EXPECT_EQ(ColorEngine::pathOfURL("file://localhost/a/%E6%98%BE.icc"), "/a/显.icc");
    EXPECT_EQ(ColorEngine::pathOfURL("file:///bad%2"), "/bad%2");
    EXPECT_EQ(ColorEngine::fileURL("/a b/显.icc"), "file:///a%20b/%E6%98%BE.icc");
    EXPECT_EQ(ColorEngine::pathOfURL(ColorEngine::fileURL("/x/100% #1.icc")), "/x/100% #1.icc");
    EXPECT_EQ(ColorEngine::fileStem("file:///x/Wide%20Gamut.icm"), "Wide Gamut");
}

Json colorRig() {
    return {{"colorProfiles",
             {profile("file:///F/Factory.icc", "Factory Panel"), profile("file:///C/Custom.icc", "Custom Look"),
              profile("file:///C/Plain.icc", std::nullopt)}},
            {"displays",
             {{{"id", 1},
               {"uuid", "UUID-ONE"},
               {"colorSync", {{"defaultProfileID", "7"}, {"factoryProfiles", {{"7", "file:///F/Factory.icc"}}}}}},
              {{"id", 2}, {"colorSpace", "kCGColorSpaceDisplayP3"}},
              {{"id", 3}, {"colorSpace", nullptr}},
              {{"id", 4}, {"colorSync", {{"factoryProfiles", {{"2", "file:///F/Other.icc"}}}}}}}}};
}

TEST(ColorCurrentProfileTest, FactoryCustomAndColourSpace) {
    test::TestMachine machine(colorRig().dump());
    EXPECT_EQ(ColorEngine::currentProfileURL(1), "file:///F/Factory.icc");
    EXPECT_EQ(ColorEngine::currentProfileName(1), "Factory Panel");
    // No ColorSync device: the colour space's name without its prefix.
    EXPECT_EQ(ColorEngine::currentProfileURL(2), std::nullopt);
    EXPECT_EQ(ColorEngine::currentProfileName(2), "DisplayP3");
    EXPECT_EQ(ColorEngine::currentProfileName(3), std::nullopt);
    // A device whose default profile ID has no factory entry.
    EXPECT_EQ(ColorEngine::currentProfileURL(4), std::nullopt);
    EXPECT_EQ(ColorEngine::currentProfileName(4), "SRGB");
    EXPECT_EQ(ColorEngine::currentProfileURL(99), std::nullopt);

    // A custom profile wins over the factory one, and is kept by the machine.
    auto custom = ColorProfile{"/C/Custom.icc", "Custom Look", "file:///C/Custom.icc"};
    EXPECT_TRUE(ColorEngine::apply(custom, 1));
    EXPECT_EQ(machine.logEntries().back(), "INFO colour profile Custom Look → display 1: true");
    EXPECT_EQ(machine.traceLines().back(), "ColorSyncDeviceSetCustomProfiles class=mntr device=UUID-ONE profiles=1");
    EXPECT_EQ(machine.rig().rig().doc()["displays"][0]["colorSync"]["customProfiles"],
              (Json{{"7", "file:///C/Custom.icc"}}));
    EXPECT_EQ(ColorEngine::currentProfileURL(1), "file:///C/Custom.icc");
    EXPECT_EQ(ColorEngine::currentProfileName(1), "Custom Look");
    EXPECT_TRUE(ColorEngine::apply({"/C/Plain.icc", "Plain", "file:///C/Plain.icc"}, 1));
    EXPECT_EQ(ColorEngine::currentProfileName(1), "Plain");

    // Back to the factory profile.
    EXPECT_TRUE(ColorEngine::resetToFactory(1));
    EXPECT_EQ(machine.logEntries().back(), "INFO colour profile reset to factory for display 1: true");
    EXPECT_EQ(machine.traceLines().back(), "ColorSyncDeviceSetCustomProfiles class=mntr device=UUID-ONE profiles=none");
    EXPECT_EQ(ColorEngine::currentProfileURL(1), "file:///F/Factory.icc");
}

TEST(ColorCurrentProfileTest, RefusedAssignmentsReportFalse) {
    auto rig = colorRig();
    rig["displays"][0]["colorSync"]["refusesCustomProfiles"] = true;
    test::TestMachine machine(rig.dump());
    auto custom = ColorProfile{"/C/Custom.icc", "Custom Look", "file:///C/Custom.icc"};
    EXPECT_FALSE(ColorEngine::apply(custom, 1));
    EXPECT_EQ(machine.logEntries().back(), "INFO colour profile Custom Look → display 1: false");
    EXPECT_EQ(ColorEngine::currentProfileURL(1), "file:///F/Factory.icc");
    // A display without a ColorSync device, and one that does not exist (no UUID: nothing is logged).
    EXPECT_FALSE(ColorEngine::apply(custom, 2));
    machine.clearLog();
    EXPECT_FALSE(ColorEngine::apply(custom, 99));
    EXPECT_FALSE(ColorEngine::resetToFactory(99));
    EXPECT_TRUE(machine.logEntries().empty());
}

}  // namespace
}  // namespace halvane::color_test
