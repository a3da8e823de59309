// The details record laid out as a report, the native size among modes, and
// the raw EDID's sources.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/reports/DetailsEngine.h"
#include "core/services/L10n.h"
#include "support/TestRig.h"

namespace halvane::details_engine_test {
namespace {

using Json = nlohmann::json;

class DetailsReportTest : public testing::Test {
protected:
    void SetUp() override { L10n::setTransientOverride(Language::english); }
    void TearDown() override { L10n::setTransientOverride(std::nullopt); }
    // The report's lines after the name and its underline.
    std::vector<std::string> rows(const DisplayDetails& d) {
        std::vector<std::string> lines;
        std::string text = d.plainText(), line;
        for (char c : text + "\n") {
            if (c == '\n') lines.push_back(std::exchange(line, {}));
            else line += c;
        }
        return {lines.begin() + 2, lines.end()};
    }
    bool hasRow(const DisplayDetails& d, std::string_view label) {
        auto all = rows(d);
        return std::any_of(all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(label); });
    }
    test::TestMachine machine_;
};

DisplayDetails minimal(std::string name = "Desk") {
    DisplayDetails d;
    d.name = std::move(name);
    d.vendorID = 0x10ac, d.productID = 0xa0c4, d.serialNumber = 42;
    d.persistentKey = "4268-41156-42";
    return d;
}

TEST_F(DetailsReportTest, NameUnderlineAndLabelColumns) {
    struct Case {
        std::string name;
        std::size_t underline;
    } cases[] = {{"Abc", 8}, {"Twelve chars", 12}, {"显示器", 8}, {"", 8}};
    for (const auto& c : cases) {
        auto text = minimal(c.name).plainText();
        std::string expected;
        for (std::size_t i = 0; i < c.underline; ++i) expected += "─";
        EXPECT_TRUE(text.starts_with(c.name + "\n" + expected + "\n")) << text;
        EXPECT_FALSE(text.ends_with("\n"));
    }
    auto lines = rows(minimal());
    EXPECT_EQ(lines[1], "Identity            vendor 0x10ac · product 0xa0c4 · serial 42");
    EXPECT_EQ(lines[2], "Persistent key      4268-41156-42");
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), std::string("DDC") + std::string(17, ' ') + "unavailable") !=
                lines.end());
    L10n::setTransientOverride(Language::chinese);
    lines = rows(minimal());
    EXPECT_EQ(lines[2], "持久标识" + std::string(12, ' ') + "4268-41156-42");
    EXPECT_EQ(DetailsEngine::displayWidth("持久标识"), 8u);
    EXPECT_EQ(DetailsEngine::displayWidth("EDID 厂商"), 9u);
}

TEST_F(DetailsReportTest, RowsAppearOnlyWithTheirFacts) {
    auto d = minimal();
    d.manufactureWeek = 12;
    EXPECT_FALSE(hasRow(d, "Manufactured"));
    d.manufactureYear = 0;
    EXPECT_FALSE(hasRow(d, "Manufactured"));
    d.manufactureYear = 2021;
    EXPECT_TRUE(hasRow(d, "Manufactured        week 12 of 2021"));

    d.physicalSizeMM = DisplayDetails::Size{600, 0};
    d.nativePixelSize = DisplayDetails::Size{2560, 1440};
    EXPECT_TRUE(hasRow(d, "Panel size          600 × 0 mm"));
    EXPECT_FALSE(hasRow(d, "PPI"));
    d.physicalSizeMM = DisplayDetails::Size{597, 336};
    EXPECT_TRUE(hasRow(d, "Panel size          597 × 336 mm  (27.0\")"));
    EXPECT_TRUE(hasRow(d, "PPI                 109"));

    d.signal.refreshRange = std::pair(48.0, 120.0);
    EXPECT_TRUE(hasRow(d, "Refresh rate        48–120 Hz (variable)"));
    d.signal.refreshRange = std::pair(59.94, 60.0);
    EXPECT_TRUE(hasRow(d, "Refresh rate        60 Hz"));
    d.signal.referenceHeadroom = 1.001;
    EXPECT_FALSE(hasRow(d, "XDR"));
    d.signal.referenceHeadroom = 4;
    EXPECT_TRUE(hasRow(d, "XDR                 reference headroom 4.0×"));
    d.signal.encodings = {SignalInfo::Encoding::rgb, SignalInfo::Encoding::ycbcr422};
    EXPECT_TRUE(hasRow(d, "Signal encodings    RGB, YCbCr 4:2:2"));
}

TEST_F(DetailsReportTest, EDIDRows) {
    auto d = minimal();
    EXPECT_TRUE(hasRow(d, "EDID                not exposed by this display"));
    d.rawEDID = os::Bytes(128, 0x11);
    EXPECT_TRUE(hasRow(d, "EDID                read but could not be parsed"));
    // A minimal valid base block of version 1.4 with one extension's worth of bytes.
    os::Bytes edid(256, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0xC4, 0xA0};
    std::copy(std::begin(header), std::end(header), edid.begin());
    edid[18] = 1, edid[19] = 4;
    d.rawEDID = edid;
    EXPECT_TRUE(hasRow(d, "EDID                256 bytes · version 1.4 (exportable)"));
    EXPECT_TRUE(hasRow(d, "EDID vendor         DEL  0xa0c4"));
    EXPECT_FALSE(hasRow(d, "EDID model"));
}

DisplayMode mode(std::int64_t pw, std::int64_t ph, bool native) {
    DisplayMode m;
    m.pixelWidth = pw, m.pixelHeight = ph;
    m.ioFlags = native ? ModeFlags::native : 0;
    m.id = "cgs:" + std::to_string(pw);
    return m;
}

TEST(DetailsEngineTest, NativePixelSizePrefersNativeModesThenTheLargestThenTheFirst) {
    using Size = DisplayDetails::Size;
    EXPECT_EQ(DetailsEngine::nativePixelSize(std::vector<DisplayMode>{}), std::nullopt);
    EXPECT_EQ(DetailsEngine::nativePixelSize({mode(1920, 1080, false), mode(3840, 2160, false)}), (Size{3840, 2160}));
    EXPECT_EQ(DetailsEngine::nativePixelSize({mode(3840, 2160, false), mode(2560, 1440, true)}), (Size{2560, 1440}));
    // Equal areas: the earlier one wins.
    EXPECT_EQ(DetailsEngine::nativePixelSize({mode(1600, 900, false), mode(900, 1600, false)}), (Size{1600, 900}));
}

TEST(DetailsEngineTest, RawEDIDComesFromTheLinkElseTheRegistryNeverForTheBuiltInPanel) {
    std::string block = "00ffffffffffff0010acc4a0";
    block += std::string(256 * 2 - block.size(), '0');
    Json rig = {{"displays",
                 {{{"id", 1}, {"builtin", true}, {"framebuffer", {{"properties", {{"EDID", {{"data", block}}}}}}}},
                  {{"id", 2}, {"framebuffer", {{"properties", {{"IODisplayEDID", {{"data", "00ff"}}}}}}}},
                  {{"id", 3},
                   {"framebuffer", {{"class", "IODisplayConnect"}, {"properties", {{"DisplayEDID", {{"data", block}}}}}}}}}}};
    test::TestMachine machine(rig.dump());
    DisplayInfo builtin, external;
    builtin.id = 1, builtin.isBuiltin = true;
    external.id = 2, external.vendor = 0x10ac, external.model = 0xa0c4;
    EXPECT_EQ(DetailsEngine::rawEDID(builtin), std::nullopt);
    // The registry search takes the first buffer of at least 128 bytes, from
    // any service, that names the display's vendor and product.
    auto edid = DetailsEngine::rawEDID(external);
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->size(), 256u);
    for (auto [vendor, model] : {std::pair{0x10adu, 0xa0c4u}, std::pair{0x10acu, 0xc4a0u}, std::pair{0u, 0u}}) {
        DisplayInfo other = external;
        other.vendor = vendor, other.model = model;
        EXPECT_EQ(DetailsEngine::rawEDID(other), std::nullopt) << vendor << " " << model;
    }
    EXPECT_EQ(machine.rig().outstandingIOReferences(), 0);
}

}  // namespace
}  // namespace halvane::details_engine_test
