// What the X11 window server reads from real EDIDs, and the display UUIDs it
// derives from them.
#include <gtest/gtest.h>

#include "host/linux/Edid.h"
#include "support/TestData.h"

namespace halvane::host {
namespace {

os::Bytes edidFile(const std::string& name) {
    auto text = test::testDataFile("edid/" + name);
    return {text.begin(), text.end()};
}

TEST(Edid, ReadsIdentityNameAndDatesOfRealDumps) {
    HALVANE_SKIP_WITHOUT_TEST_DATA();
    struct Case {
        const char* file;
        std::uint32_t vendor, model;
        std::string name;
    } cases[] = {
        {"dell-s2721dgf.bin", 0x10AC, 0x41D9, "DELL S2721DGF"},
        {"philips-243v7.bin", 0x410C, 0, "PHL 243V7"},
        {"apple-cinema-display-app921d.bin", 0x0610, 0x921D, "Cinema Display"},  // the name runs over two descriptors
        {"nvidia-default-flat-panel.bin", 0, 0, "Nvidia Default Flat Panel"},  // ends in a NUL
        {"lg-l2000cn.bin", 0, 0, "L2000CN"},  // a blank second name descriptor adds nothing
    };
    for (const auto& c : cases) {
        auto id = parseEdid(edidFile(c.file));
        ASSERT_TRUE(id) << c.file;
        if (c.vendor != 0) {
            EXPECT_EQ(id->vendor, c.vendor) << c.file;
        }
        if (c.model != 0) {
            EXPECT_EQ(id->model, c.model) << c.file;
        }
        EXPECT_EQ(id->name, c.name) << c.file;
    }
    auto dell = parseEdid(edidFile("dell-s2721dgf.bin"));
    EXPECT_EQ(dell->serial, 859321932u);
    EXPECT_EQ(dell->week, 12);
    EXPECT_EQ(dell->year, 2021);
    EXPECT_EQ(dell->digital, true);
    EXPECT_EQ(parseEdid(edidFile("apple-studio-display.bin"))->serial & 0x80000000u, 0x80000000u);
}

// A 128-byte block that starts with `head` and is zero after it. (Built at
// its full size: growing a short vector makes GCC 12 at -O3 warn of a copy
// past the short one's end.)
os::Bytes baseBlock(std::initializer_list<std::uint8_t> head) {
    os::Bytes block(128, 0);
    std::copy(head.begin(), head.end(), block.begin());
    return block;
}

TEST(Edid, AnythingButABaseBlockIsNoEdid) {
    os::Bytes header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_FALSE(parseEdid({}));
    EXPECT_FALSE(parseEdid(header));
    os::Bytes wrongHeader(128, 0);
    EXPECT_FALSE(parseEdid(wrongHeader));
    auto bare = baseBlock({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
    auto id = parseEdid(bare);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->name, "");
    EXPECT_EQ(id->year, 0);
}

TEST(Edid, UUIDsAreStableAndTellUnitsApart) {
    auto base = baseBlock({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0xD9, 0x41});
    auto serialless = parseEdid(base);
    auto withSerial = base;
    withSerial[12] = 0x4C;
    auto numbered = parseEdid(withSerial);

    auto uuid = displayUUID(numbered, "DP-1");
    EXPECT_EQ(uuid, displayUUID(numbered, "DP-1"));
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '8');  // a version-8 UUID
    // A numbered unit keeps its UUID on any port; unnumbered twins differ by port.
    EXPECT_EQ(displayUUID(numbered, "HDMI-1"), uuid);
    EXPECT_NE(displayUUID(serialless, "DP-1"), displayUUID(serialless, "DP-2"));
    EXPECT_NE(displayUUID(serialless, "DP-1"), uuid);
    EXPECT_NE(displayUUID(std::nullopt, "DP-1"), displayUUID(std::nullopt, "DP-2"));
    // Remembered settings and presets are stored under these: they never change.
    EXPECT_EQ(uuid, "2A65A163-45F9-8219-AFDF-22ACF1D5A530");
    EXPECT_EQ(displayUUID(serialless, "DP-1"), "94F92C44-8D08-8C0E-B8DE-24818D15FB25");
    EXPECT_EQ(displayUUID(std::nullopt, "DP-1"), "33F6F8A0-545E-8C88-8862-46C1B1C7CD0B");
}

}  // namespace
}  // namespace halvane::host
