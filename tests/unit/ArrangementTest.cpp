// The arrangement engine: where placing and tiling put displays, and what one
// configuration transaction does when an origin is refused or unusable.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/displays/DisplayRegistry.h"
#include "core/modes/ArrangementEngine.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::arrangement_test {
namespace {

using sim::Json;

Json display(std::uint32_t id, double x, double y, double w, double h, bool main = false) {
    return {{"id", id}, {"main", main}, {"bounds", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}};
}

DisplayInfo info(DisplayID id, os::Rect bounds, bool main = false) {
    DisplayInfo d;
    d.id = id;
    d.bounds = bounds;
    d.isMain = main;
    return d;
}

os::Rect boundsOf(const test::TestMachine&, DisplayID id) { return os::machine().windowServer().bounds(id); }

TEST(ArrangementEdgeTest, RawValuesLabelsAndSymbols) {
    EXPECT_EQ(ArrangementEdges::fromRawValue("left"), ArrangementEdge::left);
    EXPECT_EQ(ArrangementEdges::fromRawValue("below"), ArrangementEdge::below);
    for (auto word : {"Left", "up", "LEFT", " left", ""}) EXPECT_EQ(ArrangementEdges::fromRawValue(word), std::nullopt) << word;
    for (auto edge : ArrangementEdges::all)
        EXPECT_EQ(ArrangementEdges::fromRawValue(ArrangementEdges::rawValue(edge)), edge);
    EXPECT_EQ(ArrangementEdges::symbol(ArrangementEdge::above), "rectangle.tophalf.inset.filled");

    test::TestMachine machine(R"({"system": {"preferredLanguages": ["zh-Hans"]}})");
    EXPECT_EQ(ArrangementEdges::label(ArrangementEdge::left), "左边");
    EXPECT_EQ(ArrangementEdges::label(ArrangementEdge::below), "下面");
    L10n::setTransientOverride(Language::english);
    EXPECT_EQ(ArrangementEdges::label(ArrangementEdge::above), "Above");
    L10n::setTransientOverride(std::nullopt);
}

TEST(ArrangementTest, PlacesCentredAgainstEachEdge) {
    const os::Rect anchor{0, 0, 2560, 1440}, size{0, 0, 1920, 1080};
    struct Case {
        ArrangementEdge edge;
        os::Point origin;
    } cases[] = {{ArrangementEdge::right, {2560, 180}},
                 {ArrangementEdge::left, {-1920, 180}},
                 {ArrangementEdge::above, {320, -1080}},
                 {ArrangementEdge::below, {320, 1440}}};
    for (const auto& c : cases) {
        EXPECT_EQ(ArrangementEngine::origin(size, anchor, c.edge), c.origin) << ArrangementEdges::rawValue(c.edge);

        // And through one transaction onto the machine.
        test::TestMachine machine(Json{{"displays", {display(1, 0, 0, 2560, 1440, true), display(2, 5000, 0, 1920, 1080)}}}.dump());
        auto displays = DisplayRegistry::shared().onlineDisplays();
        ASSERT_TRUE(ArrangementEngine::place(displays[1], displays[0], c.edge));
        EXPECT_EQ(boundsOf(machine, 2), (os::Rect{c.origin.x, c.origin.y, 1920, 1080}));
        EXPECT_EQ(boundsOf(machine, 1), (os::Rect{0, 0, 2560, 1440}));
        EXPECT_EQ(machine.logEntries().back(), "INFO arrangement applied to 1 display(s) → 0");
    }
}

TEST(ArrangementTest, HalvesAreTruncatedTowardZeroWhenConfigured) {
    // Odd height 1081 left of an anchor whose middle is at y 540: y = -0.5.
    auto origin = ArrangementEngine::origin({0, 0, 1920, 1081}, {0, 0, 2560, 1080}, ArrangementEdge::left);
    EXPECT_EQ(origin.y, -0.5);
    test::TestMachine machine;
    machine.rig().rig().update([](Json& doc) {
        doc["displays"] = {display(1, 0, 0, 2560, 1080, true), display(2, 9000, 9000, 1920, 1081)};
    });
    EXPECT_TRUE(ArrangementEngine::place(info(2, {9000, 9000, 1920, 1081}), info(1, {0, 0, 2560, 1080}, true),
                                         ArrangementEdge::left));
    EXPECT_EQ(machine.traceLines().front(), R"(config #1 {"display":2,"kind":"origin","x":-1920,"y":0})");
    EXPECT_TRUE(ArrangementEngine::applyOrigins({{2, {99.9, -99.9}}}));
    EXPECT_EQ(boundsOf(machine, 2), (os::Rect{99, -99, 1920, 1081}));
}

TEST(ArrangementTest, PlacingADisplayAgainstItselfBeginsNothing) {
    test::TestMachine machine(Json{{"displays", {display(1, 0, 0, 1512, 982, true)}}}.dump());
    auto main = DisplayRegistry::shared().onlineDisplays()[0];
    EXPECT_FALSE(ArrangementEngine::place(main, main, ArrangementEdge::left));
    EXPECT_TRUE(machine.traceLines().empty());
    EXPECT_TRUE(machine.logEntries().empty());
}

TEST(ArrangementTest, TilesMainFirstThenByLeftEdge) {
    test::TestMachine machine(Json{{"displays",
                                    {display(7, 1512, 0, 2560, 1440), display(3, -1920, 300, 1920, 1080),
                                     display(1, 0, 0, 1512, 982, true)}}}
                                  .dump());
    auto displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_EQ(ArrangementEngine::tiledOrigins(displays),
              (DisplayOrigins{{1, {0, 0}}, {3, {1512, 0}}, {7, {3432, 0}}}));
    EXPECT_TRUE(ArrangementEngine::tileHorizontally(displays));
    EXPECT_EQ(boundsOf(machine, 1), (os::Rect{0, 0, 1512, 982}));
    EXPECT_EQ(boundsOf(machine, 3), (os::Rect{1512, 0, 1920, 1080}));
    EXPECT_EQ(boundsOf(machine, 7), (os::Rect{3432, 0, 2560, 1440}));
    EXPECT_EQ(machine.logEntries().back(), "INFO arrangement applied to 3 display(s) → 0");

    // Equal left edges keep their given order; one display sits at (0, 0).
    auto a = info(5, {100, 0, 800, 600}), b = info(4, {100, 0, 1000, 600});
    EXPECT_EQ(ArrangementEngine::tiledOrigins({a, b}), (DisplayOrigins{{5, {0, 0}}, {4, {800, 0}}}));
    EXPECT_EQ(ArrangementEngine::tiledOrigins({b, a}), (DisplayOrigins{{4, {0, 0}}, {5, {1000, 0}}}));
    EXPECT_EQ(ArrangementEngine::tiledOrigins({info(9, {-500, 20, 640, 480})}), (DisplayOrigins{{9, {0, 0}}}));
}

TEST(ArrangementTest, AnEmptyTileCommitsAnEmptyTransaction) {
    test::TestMachine machine;
    EXPECT_TRUE(ArrangementEngine::tileHorizontally({}));
    EXPECT_EQ(machine.traceLines(), std::vector<std::string>{"config #1 complete option=2 -> 0"});
    EXPECT_EQ(machine.logEntries(), std::vector<std::string>{"INFO arrangement applied to 0 display(s) → 0"});

    machine.rig().rig().update([](Json& doc) { doc["system"]["commitError"] = 1004; });
    EXPECT_FALSE(ArrangementEngine::tileHorizontally({}));
    EXPECT_EQ(machine.logEntries().back(), "INFO arrangement applied to 0 display(s) → 1004");
}

TEST(ArrangementTest, ARefusedOriginMovesNothing) {
    auto rig = Json{{"displays", {display(1, 0, 0, 1512, 982, true), display(2, 1512, 0, 1920, 1080),
                                  display(3, -2560, 0, 2560, 1440)}}};
    rig["displays"][2]["refusedChanges"] = {"origin"};
    test::TestMachine machine(rig.dump());
    EXPECT_FALSE(ArrangementEngine::applyOrigins({{2, {10, 10}}, {3, {20, 20}}}));
    EXPECT_EQ(boundsOf(machine, 2), (os::Rect{1512, 0, 1920, 1080}));
    EXPECT_EQ(boundsOf(machine, 3), (os::Rect{-2560, 0, 2560, 1440}));
    EXPECT_EQ(machine.traceLines(), (std::vector<std::string>{"config #1 origin display=3 refused", "config #1 cancel"}));
    EXPECT_EQ(machine.logEntries(), std::vector<std::string>{"ERROR CGConfigureDisplayOrigin failed for 3: 1000"});

    // A failing commit moves nothing either.
    machine.rig().rig().update([](Json& doc) { doc["system"]["commitError"] = 1004; });
    EXPECT_FALSE(ArrangementEngine::applyOrigins({{2, {10, 10}}}));
    EXPECT_EQ(boundsOf(machine, 2), (os::Rect{1512, 0, 1920, 1080}));
}

TEST(ArrangementTest, UnusableOriginsAreRefusedBeforeAnyTransaction) {
    test::TestMachine machine(Json{{"displays", {display(1, 0, 0, 1512, 982, true), display(2, 1512, 0, 1920, 1080)}}}.dump());
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (os::Point bad : {os::Point{nan, 0}, os::Point{0, inf}, os::Point{-inf, 0}, os::Point{2147483648.0, 0},
                          os::Point{0, -2147483649.0}, os::Point{1e300, 1e300}}) {
        EXPECT_FALSE(ArrangementEngine::applyOrigins({{1, {0, 0}}, {2, bad}})) << bad.x << "," << bad.y;
        EXPECT_TRUE(machine.logEntries().back().starts_with("ERROR origin (")) << machine.logEntries().back();
    }
    EXPECT_TRUE(machine.traceLines().empty());
    EXPECT_EQ(boundsOf(machine, 2), (os::Rect{1512, 0, 1920, 1080}));
    // The extremes that fit are configured as they are; the next transaction begins normally.
    EXPECT_TRUE(ArrangementEngine::applyOrigins({{2, {2147483647.9, -2147483648.0}}}));
    EXPECT_EQ(machine.traceLines().front(), R"(config #1 {"display":2,"kind":"origin","x":2147483647,"y":-2147483648})");
}

TEST(ArrangementTest, MovingTheMainDisplayShiftsTheDesktop) {
    test::TestMachine machine(Json{{"displays", {display(1, 0, 0, 1512, 982, true), display(2, 1512, 0, 1920, 1080)}}}.dump());
    auto displays = DisplayRegistry::shared().onlineDisplays();
    EXPECT_TRUE(ArrangementEngine::place(displays[0], displays[1], ArrangementEdge::right));
    // The main display went to (3432, 49); the window server keeps it at (0, 0).
    EXPECT_EQ(boundsOf(machine, 1), (os::Rect{0, 0, 1512, 982}));
    EXPECT_EQ(boundsOf(machine, 2), (os::Rect{-1920, -49, 1920, 1080}));

    // A commit that leaves a display at (0, 0) is kept as configured.
    EXPECT_TRUE(ArrangementEngine::applyOrigins({{1, {-1512, 0}}, {2, {0, 0}}}));
    EXPECT_EQ(boundsOf(machine, 1), (os::Rect{-1512, 0, 1512, 982}));
    EXPECT_EQ(boundsOf(machine, 2), (os::Rect{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace halvane::arrangement_test
