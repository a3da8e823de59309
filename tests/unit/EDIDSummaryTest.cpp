#include <gtest/gtest.h>

#include <fstream>

#include "support/TestData.h"

#include "core/displays/EDIDSummary.h"

namespace halvane::edid_summary_test {
namespace {

std::vector<std::uint8_t> dump(const std::string& name) {
    auto bytes = test::testDataFile("edid/" + name);
    return {bytes.begin(), bytes.end()};
}

TEST(EDIDSummaryTest, DecodesRealMonitors) {
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    struct Case {
        const char* file;
        EDIDSummary expected;
    } cases[] = {
        {"dell-s2721dgf.bin", {"DEL", 16857, 859321932, 12, 2021, "1.4", "DELL S2721DGF"}},
        {"hp-la2205.bin", {"HWP", 10312, 16843009, 8, 2011, "1.3", "LA2205"}},
        {"samsung-syncmaster-sam0367.bin", {"SAM", 871, 1297690935, 34, 2008, "1.3", "SyncMaster"}},
        // A serial that needs all 32 bits; a 512-byte dump.
        {"apple-studio-display.bin", {"APP", 44602, 4173932737u, 7, 2022, "1.4", "StudioDisplay"}},
        // A name split over two descriptors: the last one wins.
        {"apple-cinema-display-app921d.bin", {"APP", 37405, 50204394, 11, 2005, "1.3", "y"}},
        // The last name descriptor is blank: an empty name, not an absent one.
        {"lg-l2000cn.bin", {"GSM", 20051, 433155, 4, 2007, "1.3", ""}},
        // A trailing NUL is not white space and stays.
        {"nvidia-default-flat-panel.bin", {"NVD", 2560, 0, 45, 2002, "1.3", std::string("t Flat Panel\0", 13)}},
        // Laptop panels without a name descriptor.
        {"lenovo-laptop-panel-len40c1.bin", {"LEN", 16577, 0, 1, 2009, "1.3", std::nullopt}},
        {"boe-laptop-panel-boe092f.bin", {"BOE", 2351, 1462906928, 12, 2022, "1.4", std::nullopt}},
        {"xiaomi-xmd0076-truncated.bin", {"XMD", 118, 1, 10, 2020, "1.3", "Mi TV"}},
        {"benq-gw2480.bin", {"BNQ", 30951, 21573, 47, 2019, "1.3", "BenQ GW2480"}},
    };
    for (const auto& c : cases) {
        auto bytes = dump(c.file);
        ASSERT_GE(bytes.size(), 128u) << c.file;
        auto summary = EDIDSummary::decode(bytes);
        ASSERT_TRUE(summary) << c.file;
        EXPECT_EQ(*summary, c.expected) << c.file << ": " << summary->manufacturer << " " << summary->productCode
                                        << " " << summary->serial << " "
                                        << summary->modelName.value_or("(none)");
        // Extension blocks never matter.
        EXPECT_EQ(EDIDSummary::decode(std::span(bytes).first(128)), summary) << c.file;
    }
}

TEST(EDIDSummaryTest, RejectsShortBlocksAndBadHeaders) {
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    auto bytes = dump("asus-vg27a.bin");
    ASSERT_GE(bytes.size(), 128u);
    EXPECT_TRUE(EDIDSummary::decode(bytes));
    EXPECT_FALSE(EDIDSummary::decode(std::span(bytes).first(127)));
    EXPECT_FALSE(EDIDSummary::decode({}));
    for (std::size_t i = 0; i < 8; ++i) {
        auto mutated = bytes;
        mutated[i] ^= 0x01;
        EXPECT_FALSE(EDIDSummary::decode(mutated)) << "header byte " << i;
    }
    // Mutating any other byte of the base block never fails the decode.
    for (std::size_t i = 8; i < 128; ++i) {
        auto mutated = bytes;
        mutated[i] = static_cast<std::uint8_t>(~mutated[i]);
        EXPECT_TRUE(EDIDSummary::decode(mutated)) << "byte " << i;
    }
}

std::vector<std::uint8_t> block() {
    std::vector<std::uint8_t> b(128, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), b.begin());
    return b;
}

void nameDescriptor(std::vector<std::uint8_t>& b, std::size_t start, std::string_view text) {
    b[start + 3] = 0xFC;
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(start + 5), b.begin() + static_cast<std::ptrdiff_t>(start + 18), ' ');
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(start + 5));
}

TEST(EDIDSummaryTest, FieldRules) {
    auto b = block();
    b[8] = 0x04, b[9] = 0x21;
    b[17] = 30, b[18] = 1, b[19] = 4;
    b[16] = 255;
    auto s = EDIDSummary::decode(b);
    EXPECT_EQ(s->manufacturer, "AAA");
    EXPECT_EQ(s->year, 2020);
    EXPECT_EQ(s->version, "1.4");
    EXPECT_EQ(s->week, 255);
    EXPECT_EQ(s->modelName, std::nullopt);
    b[8] = 0x10, b[9] = 0xAC;
    EXPECT_EQ(EDIDSummary::decode(b)->manufacturer, "DEL");
    b[8] = 0x80, b[9] = 0x00;  // bit 15 ignored; zeros give '@'
    EXPECT_EQ(EDIDSummary::decode(b)->manufacturer, "@@@");
    b[8] = 0x7F, b[9] = 0xFF;
    EXPECT_EQ(EDIDSummary::decode(b)->manufacturer, "___");

    nameDescriptor(b, 72, "Studio 27\n");
    EXPECT_EQ(EDIDSummary::decode(b)->modelName, "Studio 27");
    nameDescriptor(b, 108, "ABCDEFGHIJKLM");
    EXPECT_EQ(EDIDSummary::decode(b)->modelName, "ABCDEFGHIJKLM");
    nameDescriptor(b, 108, "\xFF\xFE ok\n");
    EXPECT_EQ(EDIDSummary::decode(b)->modelName, "\uFFFD\uFFFD ok");
    // A descriptor with a non-zero lead is a timing, not a name.
    b[108] = 1;
    EXPECT_EQ(EDIDSummary::decode(b)->modelName, "Studio 27");
}

}  // namespace
}  // namespace halvane::edid_summary_test
