// Signal facts from the screen object and the framebuffer's colour elements.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/displays/DisplayRegistry.h"
#include "core/reports/SignalEngine.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::signal_engine_test {
namespace {

using Json = nlohmann::json;
using Encoding = SignalInfo::Encoding;

Json element(int encoding, int depth, int range = 0, Json extra = Json::object()) {
    Json e = {{"PixelEncoding", encoding}, {"Depth", depth}, {"Colorimetry", 2}, {"DynamicRange", range}, {"EOTF", 0}};
    e.update(extra);
    return e;
}

// One display, ID 4, with the given screen (null: none) and colour elements.
SignalInfo infoFor(const Json& screen, const Json& elements, Json display = Json::object()) {
    display["id"] = 4;
    display["framebuffer"] = {{"properties", {{"ColorElements", elements}}}};
    if (!screen.is_null()) display["screen"] = screen;
    test::TestMachine machine(Json{{"displays", {display}}}.dump());
    DisplayInfo info;
    info.id = 4;
    return SignalEngine::info(info);
}

TEST(SignalEngineTest, RefreshRangeFromTheScreensIntervals) {
    struct Case {
        Json screen;
        std::optional<std::string> label;
        bool variable;
    } cases[] = {
        {{{"maximumRefreshInterval", 1.0 / 48}, {"minimumRefreshInterval", 1.0 / 120}}, "48–120 Hz", true},
        {{{"maximumRefreshInterval", 1.0 / 60}, {"minimumRefreshInterval", 1.0 / 60}}, "60 Hz", false},
        {{{"maximumRefreshInterval", 1.0 / 59.94}, {"minimumRefreshInterval", 1.0 / 60}}, "60 Hz", false},
        {{{"maximumRefreshInterval", 0}, {"minimumRefreshInterval", 1.0 / 60}}, std::nullopt, false},
        {nullptr, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto info = infoFor(c.screen, Json::array());
        EXPECT_EQ(info.refreshLabel(), c.label) << c.screen.dump();
        EXPECT_EQ(info.isVariableRefresh(), c.variable) << c.screen.dump();
    }
}

TEST(SignalEngineTest, ColourElementsGiveDepthEncodingsAndRawLines) {
    auto info = infoFor(nullptr, {element(0, 8), element(2, 10), element(0, 12, 0, {{"SupportsDSC", true}}),
                                  element(7, 6), element(3, 16, 1, {{"IsVirtual", true}, {"SupportsDSC", true}})});
    EXPECT_EQ(info.maximumBitDepth, 12);
    EXPECT_EQ(info.encodings, (std::vector<Encoding>{Encoding::rgb, Encoding::ycbcr422}));
    EXPECT_TRUE(info.supportsDSC);
    EXPECT_FALSE(info.supportsHDRSignal);  // the only HDR element is virtual
    ASSERT_EQ(info.rawElements.size(), 4u);
    EXPECT_EQ(info.rawElements[0], "encoding 0 · 8-bit · colorimetry 2 · range 0 · eotf 0");
    EXPECT_EQ(info.rawElements[3], "encoding 7 · 6-bit · colorimetry 2 · range 0 · eotf 0");

    // Missing keys read as -1; twenty elements give twelve lines.
    Json many = Json::array();
    for (int i = 0; i < 20; ++i) many.push_back(Json{{"Depth", 8}});
    info = infoFor(nullptr, many);
    ASSERT_EQ(info.rawElements.size(), 12u);
    EXPECT_EQ(info.rawElements[0], "encoding -1 · 8-bit · colorimetry -1 · range -1 · eotf -1");

    // Anything but a list of dictionaries is no colour elements at all.
    info = infoFor(nullptr, Json::array({element(0, 8), 5}));
    EXPECT_FALSE(info.maximumBitDepth);
    EXPECT_TRUE(info.rawElements.empty());
}

TEST(SignalEngineTest, HighDynamicRangeDescriptions) {
    test::TestMachine outer;
    L10n::setTransientOverride(Language::english);
    struct Case {
        Json screen;
        Json elements;
        std::string description;
        bool active, capable;
    } cases[] = {
        {{{"edrValue", 2.5}, {"edrPotential", 16.0}}, Json::array(), "active, 2.5× headroom", true, true},
        {{{"edrValue", 1.001}, {"edrPotential", 16.0}}, Json::array(), "available, not in use (up to 16.0×)", false, true},
        {nullptr, {element(0, 10, 1)},
         "the link can carry an HDR signal, but macOS grants no EDR headroom, so it is not usable", false, true},
        {nullptr, {element(0, 10, 2)}, "not supported", false, false},
        {nullptr, Json::array(), "not supported", false, false},
    };
    for (const auto& c : cases) {
        auto info = infoFor(c.screen, c.elements);
        EXPECT_EQ(info.hdrDescription(), c.description) << c.screen.dump();
        EXPECT_EQ(info.isHDRActive(), c.active);
        EXPECT_EQ(info.isHDRCapable(), c.capable);
    }
    auto info = infoFor(nullptr, Json::array());
    EXPECT_EQ(info.edrHeadroom, 1.0);
    EXPECT_EQ(info.edrPotential, 1.0);
    EXPECT_EQ(info.referenceHeadroom, 0.0);
    info = infoFor({{"edrValue", 2.0}}, Json::array());
    L10n::setTransientOverride(Language::chinese);
    EXPECT_EQ(info.hdrDescription(), "已开启，余量 2.0×");
    L10n::setTransientOverride(std::nullopt);
}

TEST(SignalEngineTest, ColourSpaceNameFromTheScreenElseTheWindowServer) {
    EXPECT_EQ(infoFor({{"colorSpaceName", "Colour LCD"}}, Json::array(), {{"colorSpace", "kCGColorSpaceDisplayP3"}})
                  .colorSpaceName,
              "Colour LCD");
    EXPECT_EQ(infoFor({{"name", "x"}}, Json::array(), {{"colorSpace", "kCGColorSpaceDisplayP3"}}).colorSpaceName,
              "kCGColorSpaceDisplayP3");
    EXPECT_EQ(infoFor({{"edrReference", 4.0}}, Json::array()).isReferenceDisplay(), true);
}

}  // namespace
}  // namespace halvane::signal_engine_test
